/*
 * Runs the real server inside the test process and talks to it over loopback, through libcurl or a
 * bare socket. A TestServer resets the configuration, builds the server, listens, adds the test's
 * routes and then runs the listener on a thread of its own, which its destructor stops and joins.
 * Fetch gives libcurl two callbacks that fill the response while the transfer runs. The
 * configuration belongs to the process, so a second TestServer alive at the same time overwrites
 * the values of the first.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "security/crypto.hpp"

namespace quillora::testing {
namespace {

class NoWebOrigins final : public server::WebOriginsProvider {
 public:
  Result<std::vector<std::string>> GetAllWebOrigins() override {
    return std::vector<std::string>{};
  }
};

// libcurl delivers a body in pieces, so each one is appended. Returning a count other than the one
// received would make libcurl abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, line ending included. "Location: /a\r\n" is added as
// "Location" with the value "/a"; the blank line that ends the headers has no colon and adds
// nothing.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  auto* headers = static_cast<http::Headers*>(out);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    *headers = {};  // a new status line: drop the fields of an interim 100 answer
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    headers->Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  security::RandomBytes(raw.data(), raw.size());
  std::string hex;
  // Each byte gives two digits, so RandomHex(8) is 16 characters long. The loop variable must be
  // unsigned: a negative char would index before the digit string.
  for (unsigned char b : raw) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

}  // namespace

session::CodecKeys TestSessionKeys() {
  return {std::string(64, 'k'), std::string(32, 'e')};
}

std::shared_ptr<data::Database> OpenTestDatabase() {
  data::DatabaseConfig config;
  config.Type = "sqlite";
  // With cache=shared, connections that open the same name share one in-memory database, so the
  // random name keeps the databases of different tests apart.
  config.DSN = "file:quillora_it_" + RandomHex(8) + "?mode=memory&cache=shared";
  auto db = data::Database::Open(config);
  if (!db) {
    throw std::runtime_error(db.error().Message());
  }
  if (auto migrated = (*db)->migrate(); !migrated) {
    throw std::runtime_error(migrated.error().Message());
  }
  return std::move(*db);
}

HttpResponse Fetch(const std::string& method, const std::string& url, const HeaderList& headers,
                   const std::string& body) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  HttpResponse out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Setting only the verb to HEAD would leave libcurl waiting for a body that never comes; NOBODY
  // tells it not to.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An empty POST or PUT passes through here too, so that it is sent with a length of zero.
  // libcurl keeps only the pointer, so `body` must live until the transfer ends.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  // A 404 or 500 answer also counts as CURLE_OK and sets the status; only a failed transfer takes
  // the other branch.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    ADD_FAILURE() << method << " " << url << ": " << curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

RawResult RawExchange(std::uint16_t port, std::string_view bytes, std::chrono::seconds limit) {
  RawResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
    ::close(fd);
    return result;
  }
  // The limit applies to each recv call, so it starts again whenever data arrives.
  timeval tv{};
  tv.tv_sec = limit.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the server may close early (e.g. after refusing an oversized request)
    }
    sent += static_cast<std::size_t>(n);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      result.closed = true;
      break;
    }
    // A reset counts as closed by the server, whereas a timeout leaves `closed` false. Data
    // received before either is kept.
    if (n < 0) {
      result.closed = errno == ECONNRESET;
      break;
    }
    result.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) {
  // Clean defaults, untouched by the environment the tests run in.
  config::InitConfig([](const std::string&) { return std::optional<std::string>(); },
                     [] { return false; });
  // Port 0 lets the system pick a free port. The test's own values follow, so they can replace
  // both of these.
  config::SetForTesting("Host", "127.0.0.1");
  config::SetForTesting("Port", "0");
  for (const auto& [key, value] : options.config) {
    config::SetForTesting(key, value);
  }
  scheme_ = config::IsHttpsEnabled() ? "https" : "http";

  auto router = std::make_shared<http::Router>();
  server::ServerOptions serverOptions;
  if (options.clock) {
    serverOptions.clock = options.clock;
  }
  if (options.random) {
    serverOptions.random = options.random;
  }
  serverOptions.listener = options.listener;
  serverOptions.database = options.database;
  serverOptions.sessionStore = options.sessionStore;
  serverOptions.emailSender = options.emailSender;
  serverOptions.smsSender = options.smsSender;
  serverOptions.generatePrivateKey = options.generatePrivateKey;
  // This refers to the copy already stored in serverOptions, so the defaults below reach the
  // server.
  auto& threads = serverOptions.listener;
  threads.ioThreads = threads.ioThreads ? threads.ioThreads : 2;
  threads.computeThreads = threads.computeThreads ? threads.computeThreads : 2;
  threads.workerThreads = threads.workerThreads ? threads.workerThreads : 4;
  auto webOrigins = options.webOrigins ? options.webOrigins : std::make_shared<NoWebOrigins>();
  server_ = server::NewServer(router, webOrigins, std::move(serverOptions));
  auto listener = server_->Listen(options.settings);
  if (!listener) {
    throw std::runtime_error(listener.error().Message());
  }
  listener_ = std::move(*listener);
  // The routes go in before the listener's thread starts, so the router is not changed while
  // requests run.
  if (options.routes) {
    options.routes(*router);
  }
  // The port is known only after Listen, so BaseUrl is set here and replaces one given in the
  // options.
  port_ = listener_->Port();
  config::SetForTesting("BaseUrl", scheme_ + "://127.0.0.1:" + std::to_string(port_));
  thread_ = std::thread([this] { listener_->Run(); });
}

TestServer::~TestServer() {
  // Stop lets Run return, without which join would wait forever.
  listener_->Stop();
  thread_.join();
}

std::string TestServer::Url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quillora::testing
