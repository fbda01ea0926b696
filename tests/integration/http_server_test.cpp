// The transport and the router through the real server: health and echo, 404/405, request
// limits, malformed input, failing handlers, keep-alive and TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HttpServerTest, HealthAnswersHealthyWithoutCaching) {
  TestServer server;
  auto res = Get(server.Url("/health"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "healthy");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header("Pragma"), "no-cache");
}

TEST(HttpServerTest, WrongMethodIs405WithAllowAndEmptyBody) {
  TestServer server;
  // FOO is no standard method, yet it must pass the parser and be refused by the route: 405, not
  // 400.
  for (const char* method : {"PUT", "DELETE", "FOO"}) {
    auto res = Fetch(method, server.Url("/health"));
    EXPECT_EQ(res.status, 405) << method;
    // Comparing the whole list with one element also catches a repeated Allow header or an extra
    // method in it.
    EXPECT_EQ(res.HeaderValues("Allow"), std::vector<std::string>{"GET"}) << method;
    EXPECT_EQ(res.body, "") << method;
  }
}

TEST(HttpServerTest, UnknownPathIs404ForEveryMethod) {
  TestServer server;
  EXPECT_EQ(Get(server.Url("/nope")).status, 404);
  // The path decides before the method does: FOO gets 405 on /health, but 404 where no method
  // would be served.
  EXPECT_EQ(Fetch("FOO", server.Url("/nope")).status, 404);
}

TEST(HttpServerTest, RequestTestEchoesTheRequest) {
  TestServer server;
  // The odd spellings are deliberate. The echo uses canonical names as keys, so x-custom comes
  // back as X-Custom and RemoteAddr as Remoteaddr.
  auto res = Get(server.Url("/test?a=1"), {{"x-custom", "one"}, {"RemoteAddr", "spoofed"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body.back(), '\n');
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["RequestURI"], "/test?a=1");
  EXPECT_EQ(body["X-Custom"], "one");
  EXPECT_EQ(body["ipWithoutPort"], "127.0.0.1");
  // Header names are canonical, so a client cannot replace the address members.
  EXPECT_THAT(body["RemoteAddr"].get<std::string>(), StartsWith("127.0.0.1:"));
  // The client's value lands on its own key beside the real RemoteAddr, which holds the peer's
  // address and port.
  EXPECT_EQ(body["Remoteaddr"], "spoofed");
}

TEST(HttpServerTest, RequestTestMasksCredentials) {
  TestServer server;
  // The lower-case name shows that masking does not depend on how the client spells the header.
  auto res = Get(server.Url("/test"), {{"cookie", "quillora=session-value; other=1"},
                                       {"Authorization", "Bearer secret-token"},
                                       {"X-Custom", "shown"}});
  ASSERT_EQ(res.status, 200);
  // The raw text is searched, so a secret echoed under some other key would be caught too.
  EXPECT_THAT(res.body, Not(HasSubstr("session-value")));
  EXPECT_THAT(res.body, Not(HasSubstr("secret-token")));
  auto body = nlohmann::json::parse(res.body);
  // The whole value is replaced, including the harmless "other=1" and the "Bearer" scheme.
  EXPECT_EQ(body["Cookie"], "***");
  EXPECT_EQ(body["Authorization"], "***");
  EXPECT_EQ(body["X-Custom"], "shown");
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server;
  // Both requests are sent together. The first leaves the connection open, as HTTP/1.1 does by
  // default, and only the second asks for the close that ends the exchange.
  auto raw = RawExchange(server.Port(),
                         "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
                         "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.closed);
  EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 200 OK"));
  const auto first = raw.data.find("healthy");
  // Must stop the test here: npos + 1 would wrap to 0 and make the second search start from the
  // beginning.
  ASSERT_NE(first, std::string::npos) << raw.data;
  // Starting one character later keeps the first body from being found twice.
  EXPECT_NE(raw.data.find("healthy", first + 1), std::string::npos) << raw.data;
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndClosed) {
  TestServer server;
  // Each row pairs the bytes sent with the start of the answer. The refused rows break one thing
  // at a time: the request line, version, header syntax, escapes in path and query, the leading
  // slash, and Host. The last row is the counterpart that must pass, since HTTP/1.0 does not
  // require Host.
  const std::pair<const char*, const char*> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /health HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"GET /health%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"GET /test?a=%g0 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"GET health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // HTTP/1.1 requires Host
      {"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},  // 1.0 closes after one answer
  };
  for (const auto& [request, expected] : cases) {
    // Every case needs a connection of its own, because the server closes it after answering.
    auto raw = RawExchange(server.Port(), request);
    EXPECT_THAT(raw.data, StartsWith(expected)) << request;
    EXPECT_TRUE(raw.closed) << request;
  }
  // A new connection is still served normally after all the refusals.
  EXPECT_EQ(Get(server.Url("/health")).status, 200);
}

TEST(HttpServerTest, InvalidFormEncodingIs400) {
  TestServer server;
  // A percent sign must be followed by two hex digits, so "%zz" cannot be decoded although the
  // request itself is well framed.
  auto res = Post(server.Url("/auth/token"), "a=%zz",
                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.status, 400);
}

TEST(HttpServerTest, OversizedBodyIs413) {
  TestServer server;
  // 1 << 20 is 1,048,576 bytes, the largest body accepted; one byte more is the smallest that must
  // be refused.
  const std::string big((1 << 20) + 1, 'a');
  // Announced size alone is refused before the body is read...
  auto raw = RawExchange(server.Port(), "POST /auth/token HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                            std::to_string(big.size()) + "\r\n\r\n");
  EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 413"));
  // The announced bytes were never sent, so the server cannot tell where a next request would
  // begin and has to close.
  EXPECT_TRUE(raw.closed);
  // ...and a chunked body is cut off when it passes the limit.
  std::string chunked =
      "POST /auth/token HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Chunk sizes are written in hex: 1,048,577 becomes "100001" and a line break, well within the
  // buffer.
  std::snprintf(size, sizeof size, "%zx\r\n", big.size());
  // One data chunk and then the zero-length chunk that ends the body. No Content-Length gives the
  // total in advance, so this takes a different path from the request above.
  chunked += size + big + "\r\n0\r\n\r\n";
  raw = RawExchange(server.Port(), chunked);
  EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 413"));
  // A body at the limit is accepted (the router answers 404: nothing is registered there).
  EXPECT_EQ(Post(server.Url("/no-route"), std::string(1 << 20, 'a')).status, 404);
}

TEST(HttpServerTest, OversizedHeaderIs431) {
  TestServer server;
  // 20 << 10 is 20,480 bytes in a single header value. The request is complete and otherwise
  // valid, which leaves the size as the reason for the 431.
  auto raw = RawExchange(server.Port(), "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " +
                                            std::string(20 << 10, 'b') + "\r\n\r\n");
  EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 431"));
  EXPECT_TRUE(raw.closed);
}

TEST(HttpServerTest, SilentClientIsDisconnected) {
  TestServer::Options options;
  // Shortened so that the test waits about a second for the disconnect.
  options.listener.readTimeout = std::chrono::seconds(1);
  TestServer server(options);
  // The blank line that ends the header section is missing, so the server goes on waiting for more
  // until the read timeout.
  auto raw = RawExchange(server.Port(), "GET /health HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(raw.closed);
  // The connection is dropped without any answer, not even an error status.
  EXPECT_EQ(raw.data, "");
}

TEST(HttpServerTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  TestServer::Options options;
  options.routes = [](http::Router& r) {
    // The handler sets a header and writes some body before it throws, so anything that leaks from
    // a half-built answer can be seen below.
    r.Get("/testing/throw", [](http::Request&, http::Response& res) {
      res.Header().Set("X-Partial", "yes");
      res.Write("partial");
      throw std::runtime_error("boom");
    });
  };
  TestServer server(options);
  // Repeated because a worker lost to the exception, or state left behind by it, might only show
  // on a later request.
  for (int i = 0; i < 3; ++i) {
    auto res = Get(server.Url("/testing/throw"));
    EXPECT_EQ(res.status, 500);
    // A 500 with no body is possible only if the handler's output is held back until it returns;
    // otherwise "partial" would already be on its way under a 200.
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.Header("X-Partial"), "");
    EXPECT_EQ(res.Header("Vary"), "Origin");  // set before the handler ran
  }
  EXPECT_EQ(Get(server.Url("/health")).body, "healthy");
}

TEST(HttpServerTest, HeaderValuesCannotSplitTheResponse) {
  TestServer::Options options;
  options.routes = [](http::Router& r) {
    r.Get("/testing/redirect", [](http::Request& req, http::Response& res) {
      // Written out unchecked, this name would end its line early and start a Set-Cookie header
      // with the value "y".
      res.Header().Add("Bad Name: x\r\nSet-Cookie", "y");
      // The query value arrives here already decoded, so it contains a real CR and LF.
      res.Redirect(req.query.Get("to"), 302);
    });
  };
  TestServer server(options);
  // The parameter decodes to "/a", CR, LF and "Set-Cookie: stolen=1".
  auto res = Get(server.Url("/testing/redirect?to=%2Fa%0D%0ASet-Cookie%3A%20stolen%3D1"));
  EXPECT_EQ(res.status, 302);
  // CR and LF each turn into one space, hence the two spaces after "/a".
  EXPECT_EQ(res.Header("Location"), "/a  Set-Cookie: stolen=1");
  // The server may set cookies of its own, so their content is checked and not their absence.
  for (const auto& cookie : res.HeaderValues("Set-Cookie")) {
    EXPECT_THAT(cookie, ::testing::Not(HasSubstr("stolen")));
    EXPECT_THAT(cookie, ::testing::Not(StartsWith("y")));
  }
}

TEST(HttpServerTest, HandlersRunOffTheIoThreadsConcurrently) {
  // Two handlers that wait for each other finish only if they run at the same time.
  std::promise<void> firstArrived;
  // Shared so that the second handler can hold its own copy; a plain future cannot be copied.
  std::shared_future<void> arrived = firstArrived.get_future().share();
  TestServer::Options options;
  options.routes = [&](http::Router& r) {
    r.Get("/testing/first", [&](http::Request&, http::Response& res) {
      // A promise can be set only once, so this route may be requested just once per test.
      firstArrived.set_value();
      res.Write("first");
    });
    r.Get("/testing/second", [arrived](http::Request&, http::Response& res) {
      arrived.wait();
      res.Write("second");
    });
  };
  // Declared after the promise and the future, so it is destroyed before the objects its handlers
  // refer to.
  TestServer server(options);
  // Get blocks until the answer is there, so the waiting request needs a thread of its own.
  auto second = std::async(std::launch::async, [&] { return Get(server.Url("/testing/second")); });
  EXPECT_EQ(Get(server.Url("/testing/first")).body, "first");
  EXPECT_EQ(second.get().body, "second");
}

TEST(HttpServerTest, QuickEndpointsAnswerWhileEveryWorkerIsBusy) {
  // Both workers wait inside a handler; the health check runs on an I/O thread and answers
  // anyway (a request sent to the workers would wait for them, and time out).
  constexpr int kWorkers = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::promise<void> allWaiting;
  TestServer::Options options;
  options.listener.workerThreads = kWorkers;
  options.routes = [&](http::Router& r) {
    r.Get("/testing/busy", [&, released](http::Request&, http::Response& res) {
      // The increment is atomic and yields the new value, so exactly one handler sees 2 and sets
      // the promise, which must not be set twice.
      if (++waiting == kWorkers) {
        allWaiting.set_value();
      }
      released.wait();
      res.Write("done");
    });
  };
  TestServer server(options);
  std::vector<std::future<HttpResponse>> busy;
  for (int i = 0; i < kWorkers; ++i) {
    busy.push_back(
        std::async(std::launch::async, [&] { return Get(server.Url("/testing/busy")); }));
  }
  // Without this wait the health check could run while a worker was still free, and would prove
  // nothing.
  allWaiting.get_future().wait();
  const HttpResponse health = Get(server.Url("/health"));
  // Comes before the checks, with no ASSERT ahead of it: leaving early would hang, because the
  // futures from std::async wait for their requests when destroyed.
  release.set_value();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "healthy");
  for (auto& b : busy) {
    EXPECT_EQ(b.get().body, "done");
  }
}

TEST(HttpServerTest, ComputePoolAnswersWhileEveryWorkerIsBusy) {
  constexpr int kWorkers = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::promise<void> allWaiting;
  TestServer::Options options;
  options.listener.workerThreads = kWorkers;
  // Sends one path to the compute pool and everything else to the workers, so the two busy
  // requests fill the worker pool and cannot hold up /testing/compute.
  options.listener.placement = [](const http::Request& req) {
    return req.path == "/testing/compute" ? http::RunOn::ComputePool : http::RunOn::WorkerPool;
  };
  options.routes = [&](http::Router& r) {
    r.Get("/testing/busy", [&, released](http::Request&, http::Response& res) {
      if (++waiting == kWorkers) {
        allWaiting.set_value();
      }
      released.wait();
      res.Write("done");
    });
    r.Get("/testing/compute", [](http::Request&, http::Response& res) { res.Write("computed"); });
  };
  TestServer server(options);
  std::vector<std::future<HttpResponse>> busy;
  for (int i = 0; i < kWorkers; ++i) {
    busy.push_back(
        std::async(std::launch::async, [&] { return Get(server.Url("/testing/busy")); }));
  }
  // From here on no worker is free, so an answer to the next request can only come from the other
  // pool.
  allWaiting.get_future().wait();
  const HttpResponse computed = Get(server.Url("/testing/compute"));
  release.set_value();
  EXPECT_EQ(computed.body, "computed");
  for (auto& b : busy) {
    EXPECT_EQ(b.get().body, "done");
  }
}

// A throwaway self-signed certificate for 127.0.0.1.
void WriteSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Both offsets are in seconds from now: the certificate is valid at once and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate, so it is filled in place and not freed below.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, together with a signature by its own key, is what makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  // Must follow all the setters, because the signature covers the fields as they are now.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  // With no cipher and no password the key is written unencrypted, so it can be loaded without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the public key, so both objects are freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HttpServerTest, ServesHttpsWhenCertificateAndKeyAreSet) {
  // The process id keeps test processes that run side by side out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quillora-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  WriteSelfSignedCertificate(cert, key);
  {
    TestServer::Options options;
    options.config = {{"CertFile", cert}, {"KeyFile", key}};
    // Lives in an inner block so that the server is gone before its certificate files are removed.
    TestServer server(options);
    // Stops here if the server fell back to plain http, where the checks below would fail for a
    // misleading reason.
    ASSERT_THAT(server.Url("/"), StartsWith("https://"));
    auto res = Get(server.Url("/health"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "healthy");
    EXPECT_THAT(res.Header("Set-Cookie"), HasSubstr("; Secure"));
    // Under TLS every answer tells the browser to keep to https.
    EXPECT_EQ(res.Header("Strict-Transport-Security"), "max-age=31536000");
    // A 404 carries the header too, so it does not depend on a route being found.
    EXPECT_EQ(Get(server.Url("/nope")).Header("Strict-Transport-Security"), "max-age=31536000");
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpServerTest, UnreadableCertificateFailsToListen) {
  // No TestServer is created here, so the test sets up the configuration itself, with a lookup
  // that finds no value for any name.
  config::InitConfig([](const std::string&) { return std::optional<std::string>(); },
                     [] { return false; });
  http::ListenerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, so a port conflict cannot be what makes Bind fail.
  options.port = "0";
  options.certFile = "/nonexistent/cert.pem";
  options.keyFile = "/nonexistent/key.pem";
  // The files are loaded during Bind, so the error comes back as its result before anything runs.
  auto listener = http::Listener::Bind(options, [](http::Request&, http::Response&) {});
  ASSERT_FALSE(listener);
  EXPECT_THAT(listener.error().Message(), HasSubstr("unable to load the TLS certificate"));
}

TEST(HttpServerTest, AddressInUseFailsToListen) {
  // Holds its port until the end of the test, so the Bind below must collide with it.
  TestServer server;
  http::ListenerOptions options;
  options.host = "127.0.0.1";
  options.port = std::to_string(server.Port());
  auto listener = http::Listener::Bind(options, [](http::Request&, http::Response&) {});
  ASSERT_FALSE(listener);
  EXPECT_THAT(listener.error().Message(), HasSubstr("unable to listen on 127.0.0.1:"));
}

}  // namespace
}  // namespace quillora::testing
