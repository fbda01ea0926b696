// The real server on a free loopback port, and a small HTTP client, for integration tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "data/database.hpp"
#include "http/headers.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "server/server.hpp"
#include "session/store.hpp"

namespace quillora::testing {

struct HttpResponse {
  long status = 0;
  http::Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::vector<std::string> HeaderValues(std::string_view name) const {
    return headers.Values(name);
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request through libcurl; redirects are not followed and TLS certificates not checked.
// A failed transfer fails the calling test and returns status 0.
HttpResponse Fetch(const std::string& method, const std::string& url,
                   const HeaderList& headers = {}, const std::string& body = {});
inline HttpResponse Get(const std::string& url, const HeaderList& headers = {}) {
  return Fetch("GET", url, headers);
}
inline HttpResponse Post(const std::string& url, const std::string& body,
                         const HeaderList& headers = {}) {
  return Fetch("POST", url, headers, body);
}

struct RawResult {
  std::string data;     // everything the server sent
  bool closed = false;  // the server closed the connection before the client gave up
};
// Writes bytes to a plain TCP connection and reads until the server closes it, giving up after
// `limit` (a safety net against a hanging test, not a timing check).
RawResult RawExchange(std::uint16_t port, std::string_view bytes,
                      std::chrono::seconds limit = std::chrono::seconds(20));

// Keys for a test session store.
session::CodecKeys TestSessionKeys();
// A fresh in-memory SQLite database, migrated but not seeded.
std::shared_ptr<data::Database> OpenTestDatabase();

class TestServer {
 public:
  struct Options {
    // Registry values set on top of clean defaults (Host and Port are set by the server).
    std::map<std::string, std::string> config;
    std::shared_ptr<server::WebOriginsProvider> webOrigins;  // default: no origins
    std::shared_ptr<data::Database> database;                // default: none (no settings step)
    // Default: none (no session steps); the session steps need `database` as well.
    std::shared_ptr<const session::DatabaseSessionStore> sessionStore;
    std::shared_ptr<const Clock> clock;    // default: the system clock
    std::shared_ptr<const Random> random;  // default: the operating system's source
    server::StartSettings settings{"http://127.0.0.1", "test-csrf-authentication-key"};
    // Outbound messages; default: the real senders (tests pass a recording fake).
    std::shared_ptr<core::EmailSender> emailSender;
    std::shared_ptr<core::SMSSender> smsSender;
    // The private keys of the keys a rotation adds; default: RSA, 4096 bits.
    std::function<Result<security::RsaKey>()> generatePrivateKey;
    // Extra routes for a test, added after the server's own.
    std::function<void(http::Router&)> routes;
    // Thread counts and limits; zero thread counts mean two I/O threads, two compute threads and
    // four workers.
    http::ListenerOptions listener;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by the path.
  std::string Url(std::string_view path) const;
  server::Server& Server() { return *server_; }

 private:
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string scheme_;
};

}  // namespace quillora::testing
