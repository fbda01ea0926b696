/*
 * Accepts TCP connections, optionally wraps them in TLS, and turns each HTTP/1.x request into a
 * handler call and its response into bytes. Bind prepares the socket, Run blocks while the event
 * loops work, and Stop or Shutdown ends that run. A coroutine on the first loop accepts and deals
 * connections out; each then stays on its loop while Session, Serve and Write take it from request
 * to answer. The handler may run on that loop or on a pool. The flags and counters that cross
 * threads are atomic, and a mutex guards the stop reason.
 */
#include <utility>  // before Asio on g++ 12

#include "http/listener.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "log/log.hpp"

namespace quillora::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Bounds the two waits for a peer that may not react: draining after a refusal and the closing
// exchange of TLS.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
// After an answer that closes the connection, unread request bytes are drained for a while so
// the client sees the answer instead of a reset.
constexpr std::size_t kDrainLimit = 4 << 20;

std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string ip = addr.to_string();
  const std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

// Errors that can pass by themselves: descriptors or memory run out, or a client that left before
// it was accepted. ENFILE, the system-wide descriptor limit, is compared by number because Asio
// has no name for it.
bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

// A value carrying CR or LF would let a handler's input split the response (RFC 9110 section
// 5.5), so those become blanks, as do other control characters.
std::string CleanFieldValue(std::string_view value) {
  // Each character is replaced one for one, so "a\r\nB: c" becomes "a  B: c" on a single line.
  std::string out(value);
  for (char& c : out) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// For these statuses HTTP allows no body, so Serve sends neither the body nor a Content-Length.
bool HasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// Each I/O thread runs its own event loop with the connections handed to it, one after the
// other: a connection's reads, handler and writes then all happen on one thread, with no lock
// and no wake-up of another thread between them. (A loop shared by all threads hands every
// completion to whichever thread is free, which costs a wake-up of a sleeping thread nearly
// every time.)
struct Listener::Impl {
  ListenerOptions options;
  Handler handler;
  // Stays ahead of keepRunning, acceptor and waiting: members are initialised in the order of
  // declaration, and those three are built from it. There is at least one loop, and the first also
  // runs Accept and Drain.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::size_t nextLoop = 0;  // used by the accepting coroutine only
  // Separate pools, so that handlers blocking in `workers` cannot take the threads meant for
  // computation.
  asio::thread_pool compute;
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  // Without a value the listener speaks plain HTTP.
  std::optional<asio::ssl::context> tls;
  // Guards stopReason, which Finish may set from any thread and Run reads at the end.
  std::mutex mutex;
  std::optional<Error> stopReason;
  // A clean stop: no new connections, idle ones closed, answers carry Connection: close.
  std::atomic<bool> draining{false};
  // Set before Finish, so it can be read reliably once Run has returned.
  std::atomic<bool> drainTimedOut{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> inFlight{0};  // read and not yet fully answered
  // Per loop, touched only on that loop's thread: the connections waiting for a request, with
  // what tells whether one has started to arrive.
  struct Waiting {
    // Both point into the coroutine frame of Serve, so an entry may stay in the list only while
    // that coroutine waits for a header.
    tcp::socket* socket;
    const beast::flat_buffer* buffer;
  };
  std::vector<std::vector<Waiting*>> waiting;

  Impl(ListenerOptions o, Handler h, unsigned loopCount, unsigned computeCount,
       unsigned workerCount)
      : options(std::move(o)),
        handler(std::move(h)),
        loops(MakeLoops(loopCount)),
        keepRunning(MakeGuards(loops)),
        compute(computeCount),
        workers(workerCount),
        acceptor(*loops.front()),
        waiting(loops.size()) {}

  // Closes the connections of one loop that wait for a request none of whose bytes has come.
  void CloseIdle(std::size_t loop) {
    // Must run on the thread of this loop, as the list has no lock. Cancelling only queues the end
    // of the read, so Serve cannot erase an entry while this loop walks the list.
    for (Waiting* w : waiting[loop]) {
      beast::error_code ec;
      // An empty buffer is not enough: bytes may have reached the kernel without being read yet.
      // Such a request is still served, and so is a connection whose state cannot be told.
      if (w->buffer->size() == 0 && w->socket->available(ec) == 0 && !ec) {
        w->socket->shutdown(tcp::socket::shutdown_both, ec);
        // The cancelled read ends with operation_aborted, on which Serve returns without an
        // answer.
        w->socket->cancel(ec);
      }
    }
  }

  // Polls every 10 ms until the last connection is gone or the deadline has passed, and then stops
  // the loops. With a deadline already in the past, only a listener with no connections at the
  // first look ends without a timeout.
  awaitable<void> Drain(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(*loops.front());
    for (;;) {
      if (connections.load() == 0 && inFlight.load() == 0) {
        Finish(Error("server stopped"));
        co_return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        drainTimedOut = true;
        Finish(Error("server stopped"));
        co_return;
      }
      // A connection that was busy at the first pass may be idle now.
      for (std::size_t i = 0; i < loops.size(); ++i) {
        // Posted rather than called, because each list belongs to the thread of its own loop.
        asio::post(*loops[i], [this, i] { CloseIdle(i); });
      }
      timer.expires_after(std::chrono::milliseconds(10));
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      // The hint 1 tells Asio that a single thread runs this loop, which Run must keep to.
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  // A loop without connections would otherwise return from run at once.
  static std::vector<asio::executor_work_guard<asio::io_context::executor_type>> MakeGuards(
      const std::vector<std::unique_ptr<asio::io_context>>& loops) {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> out;
    for (const auto& loop : loops) {
      out.push_back(asio::make_work_guard(*loop));
    }
    return out;
  }

  // The first reason wins: a Stop after a fatal accept error does not hide that error from the
  // caller of Run. Stopping a loop makes its run return without waiting for suspended connections.
  void Finish(Error reason) {
    {
      std::lock_guard lock(mutex);
      if (!stopReason) {
        stopReason = std::move(reason);
      }
    }
    for (const auto& loop : loops) {
      loop->stop();
    }
  }

  // Handlers may be called from several threads at once. A std::exception becomes a 500 here
  // instead of ending the connection; its text goes to the log and not into the answer.
  Response Call(Request& req) {
    Response res;
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      log::Error("unhandled failure in request handler", {{"error", e.what()}});
      res.Reset({});
      res.SetStatus(500);
    }
    return res;
  }

  // Wraps Call as a coroutine so that co_spawn can start it on a pool. The request is taken by
  // value, as the frame must own it on the other thread.
  awaitable<Response> Invoke(Request req) { co_return Call(req); }

  // Runs the application here or on a pool; either way the caller resumes on its connection's
  // loop.
  awaitable<Response> RunHandler(Request req) {
    // The placement function itself runs on the I/O thread. It should return quickly, as should
    // handlers placed there, since they hold up every connection of this loop.
    const RunOn where = options.placement ? options.placement(req) : RunOn::WorkerPool;
    if (where == RunOn::IoThread) {
      co_return Call(req);
    }
    auto& pool = where == RunOn::ComputePool ? compute : workers;
    co_return co_await asio::co_spawn(pool.get_executor(), Invoke(std::move(req)), use_awaitable);
  }

  template <class Stream>
  awaitable<void> Write(Stream& stream, bhttp::response<bhttp::string_body>& msg,
                        beast::error_code& ec) {
    // One deadline for the whole message, not for each partial write, so a client that reads
    // slowly cannot stretch it.
    beast::get_lowest_layer(stream).expires_after(options.writeTimeout);
    co_await bhttp::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
  }

  // Answers a request that could not be read and closes the connection.
  template <class Stream>
  awaitable<void> Refuse(Stream& stream, int status) {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), 11};
    msg.set(bhttp::field::date, FormatHttpDate(std::chrono::system_clock::now()));
    msg.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    msg.body() = std::to_string(status) + " " + std::string(StatusText(status));
    msg.keep_alive(false);
    msg.prepare_payload();
    beast::error_code ec;
    co_await Write(stream, msg, ec);
    if (ec) {
      co_return;
    }
    auto& socket = beast::get_lowest_layer(stream).socket();
    // Closing only the sending side marks the end of the answer while the socket can still take
    // what the client is sending.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 << 10);
    std::size_t drained = 0;
    beast::get_lowest_layer(stream).expires_after(kShutdownTimeout);
    // Ends when the client closes, on an error, after 5 seconds in all or at 4 MiB. It reads the
    // lowest layer, so under TLS the discarded bytes are not decrypted first.
    while (!ec && drained < kDrainLimit) {
      drained += co_await beast::get_lowest_layer(stream).async_read_some(
          asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    }
  }

  template <class Stream>
  awaitable<void> Serve(Stream& stream, const std::string& remote, bool isTls, std::size_t loop) {
    // Lives across requests, since one read may also bring the start of the next request, which a
    // fresh buffer would lose.
    beast::flat_buffer buffer;
    auto& socket = beast::get_lowest_layer(stream).socket();
    auto& waitingHere = waiting[loop];
    Waiting self{&socket, &buffer};
    for (;;) {
      beast::error_code ec;
      // A parser handles one message only, so each pass needs a new one, with the limits set
      // again.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      parser.body_limit(options.bodyLimit);
      // During a drain a connection with nothing pending ends here; a request that has begun to
      // arrive is still answered.
      if (draining && buffer.size() == 0 && socket.available(ec) == 0) {
        co_return;
      }
      // This deadline covers both the idle time between requests and the reading of the header.
      // The body gets a new one.
      beast::get_lowest_layer(stream).expires_after(options.readTimeout);
      // Registered for exactly as long as the header read is pending: CloseIdle may cancel that
      // wait, but not a handler or a write.
      waitingHere.push_back(&self);
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(use_awaitable, ec));
      std::erase(waitingHere, &self);
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(stream, 431);
        co_return;
      }
      // Beast can report this while still in the header, when Content-Length already exceeds the
      // limit.
      if (ec == bhttp::error::body_limit) {
        co_await Refuse(stream, 413);
        co_return;
      }
      // No answer in these cases: the client is gone or too slow, CloseIdle cancelled the wait, or
      // the read failed before a byte of a request came. Other failures mean malformed input and
      // get a 400.
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted ||
          (ec && buffer.size() == 0 && !parser.got_some())) {
        co_return;
      }
      if (ec) {
        co_await Refuse(stream, 400);
        co_return;
      }
      if (auto len = parser.content_length(); len && *len > options.bodyLimit) {
        co_await Refuse(stream, 413);
        co_return;
      }
      const auto expect = parser.get()[bhttp::field::expect];
      // A client that sends this header may hold its body back until it is told to go on. The
      // limits are checked before, so a declared body that is too large gets 413 without being
      // invited.
      if (!parser.is_done() && beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        beast::get_lowest_layer(stream).expires_after(options.writeTimeout);
        co_await bhttp::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
        if (ec) {
          co_return;
        }
      }
      if (!parser.is_done()) {
        beast::get_lowest_layer(stream).expires_after(options.readTimeout);
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::body_limit) {
          co_await Refuse(stream, 413);
          co_return;
        }
        if (ec == beast::error::timeout || ec == asio::error::eof ||
            ec == bhttp::error::partial_message || ec == asio::error::connection_reset) {
          co_return;
        }
        if (ec) {
          co_await Refuse(stream, 400);
          co_return;
        }
      }
      // The handler's own time is not limited here; Write sets a deadline again for the answer.
      beast::get_lowest_layer(stream).expires_never();

      auto msg = parser.release();
      if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
        co_await Refuse(stream, 400);  // RFC 9112 section 3.2
        co_return;
      }
      bool keepAlive = msg.keep_alive();
      const bool isHead = msg.method() == bhttp::verb::head;
      Headers headers;
      for (const auto& field : msg) {
        headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string(field.value()));
      }
      auto req = MakeRequest(std::string(msg.method_string()), std::string(msg.target()),
                             std::move(headers), std::move(msg.body()), remote);
      if (!req) {
        co_await Refuse(stream, 400);
        co_return;
      }
      req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      req->tls = isTls;

      // The count falls in the destructor, so it is right on every way out of this pass, be it a
      // failed write, an exception or the next request. It covers the write as well as the
      // handler.
      ++inFlight;
      struct Answered {
        std::atomic<std::size_t>& count;
        ~Answered() { --count; }
      } answered{inFlight};
      Response res = co_await RunHandler(std::move(*req));
      // Read again after the handler, since a drain may have begun while it ran.
      keepAlive = keepAlive && !draining;

      const int status = res.Status();
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
      for (const auto& [name, value] : res.Header()) {
        if (IsFieldName(name)) {
          // insert, not set: set would keep just the last of several fields with one name, such as
          // Set-Cookie.
          out.insert(name, CleanFieldValue(value));
        }
      }
      if (out.find(bhttp::field::date) == out.end()) {
        out.set(bhttp::field::date, FormatHttpDate(std::chrono::system_clock::now()));
      }
      if (HasNoBody(status)) {
        out.erase(bhttp::field::content_length);
      } else {
        if (!res.Body().empty() && out.find(bhttp::field::content_type) == out.end()) {
          out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        }
        // The length is taken before TakeBody moves the body out. A HEAD request gets the same
        // length but no body.
        out.content_length(res.Body().size());
        if (!isHead) {
          out.body() = res.TakeBody();
        }
      }
      // Called after the handler's fields are copied, so the Connection field follows the decision
      // made here.
      out.keep_alive(keepAlive);
      co_await Write(stream, out, ec);
      if (ec || !keepAlive) {
        co_return;
      }
    }
  }

  // `loop`: the index of the loop the connection lives on.
  awaitable<void> Session(tcp::socket socket, std::size_t loop) {
    ++connections;
    // Declared before the stream and so destroyed after it: Drain sees the count fall only once
    // the socket is closed.
    struct Closed {
      std::atomic<std::size_t>& count;
      ~Closed() { --count; }
    } closed{connections};
    beast::error_code ec;
    // Fails when the client has already disconnected; there is no one left to serve then.
    const std::string remote = AddressText(socket.remote_endpoint(ec));
    if (ec) {
      co_return;
    }
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await Serve(stream, remote, false, loop);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // Without a deadline, a client that connects and never finishes the handshake would hold its
    // descriptor for good.
    beast::get_lowest_layer(stream).expires_after(options.readTimeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) {
      co_return;
    }
    co_await Serve(stream, remote, true, loop);
    // The TLS shutdown also waits for the client's closing message, which may never come.
    beast::get_lowest_layer(stream).expires_after(kShutdownTimeout);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
  }

  // Runs on the first loop until an accept is aborted or fails for good. Retries after temporary
  // errors wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, since retrying at once
  // would spin while descriptors are short.
  awaitable<void> Accept() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      beast::error_code ec;
      // Connections go to the loops in turn.
      const std::size_t index = nextLoop;
      asio::io_context& loop = *loops[index];
      nextLoop = (nextLoop + 1) % loops.size();
      // Accepting into `loop` ties the new socket to that loop, though the accept itself runs on
      // the first.
      tcp::socket socket =
          co_await acceptor.async_accept(loop, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          // During a drain the acceptor was closed on purpose, and Drain decides when the loops
          // stop. Calling Finish here would cut off the requests still being answered.
          if (!draining) {
            Finish(Error("server closed"));
          }
          co_return;
        }
        if (IsTemporaryAcceptError(ec)) {
          log::Warn("accept error; retrying", {{"error", ec.message()}});
          asio::steady_timer timer(*loops.front(), backoff);
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        Finish(Error("unable to accept a connection: " + ec.message()));
        co_return;
      }
      backoff = std::chrono::milliseconds(5);
      // Fetched in its own statement: within the call below, the socket might be moved away before
      // its executor is read.
      auto executor = socket.get_executor();
      // A std::exception that leaves Session is logged, and the loop goes on with its other
      // connections.
      asio::co_spawn(executor, Session(std::move(socket), index), [](std::exception_ptr e) {
        if (!e) {
          return;
        }
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::Error("connection failed", {{"error", ex.what()}});
        }
      });
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Run must have returned before this. The pools are joined while Impl is still whole, since
// handlers in them use its members; their answers are no longer sent, as the loops have stopped.
Listener::~Listener() {
  Stop();
  impl_->compute.join();
  impl_->workers.join();
}

// Once this succeeds the socket is listening: clients can connect and wait in the backlog before
// Run accepts them. On failure the half-built Impl is released with everything it opened.
Result<std::unique_ptr<Listener>> Listener::Bind(const ListenerOptions& options, Handler handler) {
  // hardware_concurrency may return 0. A thread option of 0 selects a default: with 8 cores that
  // is 8 loops, 8 compute threads and 32 workers.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(options, std::move(handler),
                                     options.ioThreads ? options.ioThreads : cores,
                                     options.computeThreads ? options.computeThreads : cores,
                                     options.workerThreads ? options.workerThreads : 4 * cores);
  const std::string address = options.host + ":" + options.port;

  // Both files must be named for TLS to be used. With the older protocols switched off, TLS 1.2 is
  // the lowest version accepted.
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(options.certFile, ec);
    if (ec) {
      return Fail("unable to load the TLS certificate " + options.certFile + ": " + ec.message());
    }
    impl->tls->use_private_key_file(options.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      return Fail("unable to load the TLS key " + options.keyFile + ": " + ec.message());
    }
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (options.host.empty()) {
    unsigned short port = 0;
    const std::string& p = options.port;
    auto [ptr, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole text must be a number that fits 16 bits: "80x" stops early and "70000" is out of
    // range. Port "0" lets the system choose, and Port tells which it chose.
    if (err != std::errc() || ptr != p.data() + p.size()) {
      return Fail("unable to listen on " + address + ": invalid port");
    }
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    tcp::resolver resolver(*impl->loops.front());
    auto results = resolver.resolve(options.host, options.port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Fail("unable to listen on " + address + ": " +
                  (ec ? ec.message() : std::string("no address")));
    }
    // Prefer IPv4, as "localhost" usually means 127.0.0.1 to the clients.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // The system may lack IPv6. Only the wildcard falls back to IPv4; a named host keeps the address
  // it resolved to.
  if (ec && options.host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec && endpoint.address().is_v6() && options.host.empty()) {
    // Lets the one IPv6 socket take IPv4 clients as well. Like the address reuse below, it has to
    // be set before bind.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return Fail("unable to listen on " + address + ": " + ec.message());
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

// Gives the port actually bound, and 0 once a drain has closed the acceptor.
std::uint16_t Listener::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// Blocks until Finish is called and returns its reason. The calling thread runs the first loop, so
// 8 loops start 7 more threads. Stopped loops are not restarted, so a listener serves for one Run.
Error Listener::Run() {
  auto& loops = impl_->loops;
  asio::co_spawn(*loops.front(), impl_->Accept(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  loops.front()->run();
  // Finish stops every loop at once.
  for (auto& t : threads) {
    t.join();
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->stopReason.value_or(Error("server closed"));
}

// Ends at once and cuts off requests in flight. If it comes before Run, the loops are already
// stopped and Run returns immediately.
void Listener::Stop() {
  impl_->Finish(Error("server closed"));
}

// Returns at once; the end of the drain shows when Run returns. It is posted to the first loop,
// where Accept uses the acceptor, and so takes effect only while Run is at work.
void Listener::Shutdown(std::chrono::milliseconds grace) {
  Impl* impl = impl_.get();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::post(*impl->loops.front(), [impl, deadline] {
    // A second call changes nothing: the deadline of the first one stands.
    if (impl->draining.exchange(true)) {
      return;
    }
    beast::error_code ec;
    impl->acceptor.close(ec);
    asio::co_spawn(*impl->loops.front(), impl->Drain(deadline), asio::detached);
  });
}

bool Listener::DrainTimedOut() const {
  return impl_->drainTimedOut.load();
}

// After a drain that timed out, this still counts the requests left unanswered, as their
// coroutines stay suspended in the stopped loops.
std::size_t Listener::RequestsInFlight() const {
  return impl_->inFlight.load();
}

}  // namespace quillora::http
