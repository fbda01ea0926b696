// The middleware chain every request passes before routing, one factory per step, in chain order.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "http/router.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::server {

// The registered web origins of every client; the repository provides it.
class WebOriginsProvider {
 public:
  virtual ~WebOriginsProvider() = default;
  virtual Result<std::vector<std::string>> GetAllWebOrigins() = 0;
};

// Counts every answer and its duration by route pattern (never the raw path, so that ids and
// codes do not become labels), method and status class. First in the chain, so that it also
// sees the answers of the steps after it.
http::Middleware MetricsMiddleware(const http::Router& router);

// Cross-origin rules: every origin for the discovery document and the key set, registered
// origins for the token, logout and userinfo endpoints, none elsewhere. Preflights are answered
// here.
http::Middleware CorsMiddleware(std::shared_ptr<WebOriginsProvider> webOrigins);

// "<host name>/<ten random base64 characters>", fixed for the life of the process.
std::string MakeRequestIdPrefix();
// Takes X-Request-Id, or makes "<prefix>-<counter, at least six digits>".
http::Middleware RequestIdMiddleware(std::string prefix);

// Replaces the client address by True-Client-IP, X-Real-IP or the first X-Forwarded-For entry.
// Only for servers behind a reverse proxy, which sets those headers.
http::Middleware RealIpMiddleware();

// Turns an exception escaping the rest of the chain into a 500 with an empty body, after
// printing a report with a stack trace (to standard output when the access log is on, else to
// standard error).
http::Middleware RecoveryMiddleware(bool reportToAccessLog);

// One line per request on standard output, with the target's credentials masked.
http::Middleware AccessLogMiddleware();

// The request target with the values of the query parameters code, client_secret,
// refresh_token, password, id_token_hint and token replaced by "***".
std::string MaskedRequestTarget(std::string_view target);

// Sends X-Frame-Options DENY and CSP frame-ancestors 'none' with every HTML answer, and under
// TLS Strict-Transport-Security with every answer.
http::Middleware SecurityHeadersMiddleware(bool https);

// Cache-Control no-store (and Pragma no-cache) for the answers of a route or group that carry
// secrets, codes or personal data.
http::Middleware NoStoreMiddleware();

// Routes "/a/b/" as "/a/b".
http::Middleware TrailingSlashMiddleware();

// Gives the request a deadline; a handler that returns after it without having chosen a status
// gets 504.
http::Middleware DeadlineMiddleware(std::shared_ptr<const Clock> clock, std::chrono::seconds limit);

// CSRF protection. The cookie holds a 32-byte secret with its issue time, authenticated with
// HMAC-SHA256; pages carry the secret masked with a fresh pad in the hidden field, scripts send
// it in the header.
inline constexpr std::string_view kCsrfCookieName = "quillora_csrf";
inline constexpr std::string_view kCsrfFieldName = "csrf_token";
inline constexpr std::string_view kCsrfHeaderName = "X-CSRF-Token";

// Marks requests below /static, /userinfo, /auth/token and /auth/callback as exempt.
http::Middleware CsrfExemptMiddleware();

struct CsrfOptions {
  std::string authenticationKey;
  bool secure = false;
  std::shared_ptr<const Clock> clock;
  // Whether a handler will run for the request. Requests that end in 404 or 405 change nothing,
  // so they are not refused for a missing token and get their routing answer instead.
  std::function<bool(const http::Request&)> reachesHandler;
};
http::Middleware CsrfMiddleware(CsrfOptions options);

// The masked token for the hidden form field; "" on exempt requests.
std::string CsrfToken(const http::Request& req);

// Loads the settings row afresh for every request into the context under "Settings".
inline constexpr std::string_view kSettingsKey = "Settings";
http::Middleware SettingsMiddleware(std::shared_ptr<data::Database> database);

// The web origins of every client, read from the repository on each call.
std::shared_ptr<WebOriginsProvider> RepositoryWebOrigins(std::shared_ptr<data::Database> database);

// Writes text as one piece, so that lines from concurrent requests do not interleave.
void WriteWhole(std::FILE* stream, const std::string& text);

}  // namespace quillora::server
