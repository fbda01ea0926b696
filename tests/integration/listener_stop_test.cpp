// The transport's clean stop: no new connections, idle ones closed, requests in progress
// answered (with Connection: close), and an end after the grace period otherwise.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "http/listener.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;

// Opens a loopback connection. The caller owns the descriptor and closes it; -1 means the
// connection was refused, which the stop test uses as its proof that the listener is gone.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `until` has arrived or the peer closed; false when neither happened within the
// safety net (a hanging test, not a timing check).
bool ReadUntil(int fd, std::string& data, const std::string& until) {
  for (;;) {
    // Checked before waiting, so text that is already in data counts. With an empty `until` this
    // is skipped and only the close ends the loop.
    if (!until.empty() && data.find(until) != std::string::npos) {
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole call.
    if (poll(&p, 1, 20000) <= 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // The end of the connection is the wanted result when `until` is empty, and a failure when
      // some text was still expected.
      return until.empty();
    }
    // Data accumulates over the reads, so text split between two of them is still found.
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs a bare listener on its own thread with one handler for every path. /slow reports its
// arrival through entered_ and then waits for release_, which lets a test call Shutdown while a
// request is certainly in progress.
class ListenerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ListenerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    options.ioThreads = 2;
    options.workerThreads = 2;
    auto bound = http::Listener::Bind(options, [this](http::Request& req, http::Response& res) {
      if (req.path == "/slow") {
        // Can be set only once, so each test may send a single /slow request.
        entered_.set_value();
        released_.wait();
      }
      // Answers with the path without its slash: "/fast" gives "fast".
      res.Write(req.path.substr(1));
    });
    ASSERT_TRUE(bound) << bound.error().Message();
    listener_ = std::move(*bound);
    // Run blocks until the listener stops, so it has its own thread and its final message is
    // collected through the future.
    run_ = std::async(std::launch::async, [this] { return listener_->Run().Message(); });
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Port()) + path;
  }

  std::promise<void> entered_;
  std::promise<void> release_;
  // Must be declared after release_, from which it is initialised.
  std::shared_future<void> released_ = release_.get_future().share();
  std::unique_ptr<http::Listener> listener_;
  // Declared last and so destroyed first: its destructor waits for Run to end while the listener
  // still exists.
  std::future<std::string> run_;
};

TEST_F(ListenerStopTest, FinishesRequestsInProgressAndClosesIdleConnections) {
  // A keep-alive connection that has had its answer and waits for the next request.
  const int idle = Connect(listener_->Port());
  ASSERT_GE(idle, 0);
  const std::string request = "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(send(idle, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string first;
  // Reading the whole answer makes sure the connection is idle, not in the middle of a request,
  // when the stop begins.
  ASSERT_TRUE(ReadUntil(idle, first, "\r\n\r\nfast"));

  auto slow = std::async(std::launch::async, [this] { return Get(Url("/slow")); });
  // Without this wait the shutdown could overtake the slow request, which would then be refused.
  entered_.get_future().wait();
  // Returns while /slow is still held; the ten seconds are the grace period, far more than the
  // test needs.
  listener_->Shutdown(std::chrono::seconds(10));

  std::string rest;
  EXPECT_TRUE(ReadUntil(idle, rest, "")) << "the idle connection is closed";
  EXPECT_EQ(rest, "");
  close(idle);
  EXPECT_EQ(Connect(listener_->Port()), -1) << "no new connections";

  // Released only now, so the checks above all ran with a request in progress.
  release_.set_value();
  const HttpResponse answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "slow");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_EQ(run_.get(), "server stopped");
  EXPECT_FALSE(listener_->DrainTimedOut());
  EXPECT_EQ(listener_->RequestsInFlight(), 0u);
}

TEST_F(ListenerStopTest, EndsAfterTheGracePeriodWithARequestStillRunning) {
  // A raw socket is used because nobody reads an answer here; Get would block waiting for one.
  const int client = Connect(listener_->Port());
  ASSERT_GE(client, 0);
  const std::string request = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  entered_.get_future().wait();
  // The handler is still held when the 50 ms run out, so the drain has to time out.
  listener_->Shutdown(std::chrono::milliseconds(50));
  EXPECT_EQ(run_.get(), "server stopped");
  EXPECT_TRUE(listener_->DrainTimedOut());
  EXPECT_EQ(listener_->RequestsInFlight(), 1u);
  // Must come before the reset, which waits for the handler and would otherwise never return.
  release_.set_value();
  listener_.reset();  // waits for the handler; its connection goes with the loops
  close(client);
}

}  // namespace
}  // namespace quillora::testing
