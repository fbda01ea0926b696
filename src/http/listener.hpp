// The HTTP/1.1 transport: accepts connections (TLS when a certificate is configured), reads each
// request within size and time limits and runs the application, on the I/O thread itself for
// quick requests and on a thread pool for the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "http/router.hpp"

namespace quillora::http {

// Where a request's middleware chain and handler run.
enum class RunOn {
  // The I/O thread that read it. Handing a request to a pool and its answer back costs two
  // thread wake-ups, which is most of the cost of a quick request and, on a busy machine, most
  // of its latency. A handler that may wait on outside parties or run for long must not run
  // here: it holds up the other connections of its thread.
  IoThread,
  // The compute pool, one thread per core: for handlers that keep a core busy for a while
  // (signing), so that they neither hold up I/O nor crowd the I/O threads off the cores.
  ComputePool,
  // The worker pool: handlers that may block (outbound mail, password hashing, pages).
  WorkerPool,
};

struct ListenerOptions {
  std::string host;      // "" listens on every interface
  std::string port;      // "0" takes a free port
  std::string certFile;  // TLS when both files are set
  std::string keyFile;
  unsigned ioThreads = 0;       // 0: one per core
  unsigned computeThreads = 0;  // 0: one per core
  unsigned workerThreads = 0;   // 0: four per core; handlers may block here
  // Unset: every request runs on the worker pool.
  std::function<RunOn(const Request&)> placement;
  std::size_t bodyLimit = 1 << 20;     // larger bodies are answered 413
  std::size_t headerLimit = 16 << 10;  // larger headers are answered 431
  // How long a client may take to send a request (or stay idle between requests), and to take
  // a response, before the connection is closed.
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{60};
};

class Listener {
 public:
  // Binds the address and loads the certificate and key; nothing is served until Run.
  static Result<std::unique_ptr<Listener>> Bind(const ListenerOptions& options, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const;
  // Serves on the I/O threads until Stop or a fatal accept error; returns what ended it.
  Error Run();
  // Ends Run; safe from any thread.
  void Stop();
  // A clean stop, safe from any thread: stops accepting, closes connections that wait for a
  // request, lets the requests in progress finish and answers them with Connection: close; Run
  // returns (with "server stopped") once none is left, or after `grace` at the latest.
  void Shutdown(std::chrono::milliseconds grace);
  // After Run: whether the grace period ran out with requests still in progress.
  bool DrainTimedOut() const;
  std::size_t RequestsInFlight() const;

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::http
