/*
 * Implements the smaller steps of the middleware chain, most of them a factory returning a lambda
 * that wraps the next handler. Some steps prepare the request before calling next (request ID,
 * client address, route path, deadline), others act on the finished response after it (access
 * line, security headers, 504). They pass results on through the shared request and response
 * objects, so the address that RealIpMiddleware stores is the one the access line prints. State
 * shared between threads is limited to an atomic request counter, the output mutex and a terminal
 * flag set once.
 */
#include "server/middleware.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/percent_encoding.hpp"
#include "common/text.hpp"
#include "http/headers.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::server {

// One mutex covers all streams, so a line for stdout and a report for stderr also wait for each
// other. Flushing under the lock hands the text on before the next caller starts writing.
void WriteWhole(std::FILE* stream, const std::string& text) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

namespace {

// Sixteen bytes hold the larger of the two binary forms, IPv6. inet_pton returns 1 only for a
// valid address, so 0 (malformed) and -1 (unknown family) both count as no address.
bool IsIpAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Picks the largest unit that keeps the value at 1 or more: 999 gives "999ns", 2500 gives
// "2.500µs" and 1500000 gives "1.500ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0fns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  }
  return buf;
}

// Query parameters whose values are credentials or codes; the access log shows them as "***".
constexpr std::array<std::string_view, 6> kMaskedParameters = {
    "code", "client_secret", "refresh_token", "password", "id_token_hint", "token"};

}  // namespace

// Splits the query at each '&' and copies the pieces in order, replacing only the values of masked
// keys: "/cb?code=abc&state=x" becomes "/cb?code=***&state=x". Empty pieces and the original
// spelling of keys are kept, so the logged target still mirrors the request. A target without '?'
// is returned unchanged.
std::string MaskedRequestTarget(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return std::string(target);
  }
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) {
      out += '&';
    }
    first = false;
    const auto eq = piece.find('=');
    // Without '=', eq is npos and the whole piece becomes the key. Such a piece has no value to
    // hide and is copied as it is. A key that cannot be decoded is compared in its raw form.
    const std::string_view rawKey = piece.substr(0, eq);
    // Compared decoded, so that "client%5Fsecret" is masked as well.
    const std::string key = PercentDecode(rawKey, true).value_or(std::string(rawKey));
    if (eq != std::string_view::npos &&
        std::find(kMaskedParameters.begin(), kMaskedParameters.end(), key) !=
            kMaskedParameters.end()) {
      out += rawKey;
      out += "=***";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

// Builds the URL from scheme, Host header and masked target, then writes either a JSON record or a
// plain line. Durations and sizes come from the caller, because on an exception there is no
// finished response to measure.
void WriteAccessLine(const http::Request& req, int status, std::size_t bytes,
                     std::chrono::nanoseconds took) {
  // Evaluated on the first call only; the answer is reused for the rest of the process.
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string url = std::string(req.tls ? "https://" : "http://") + req.Header("Host") +
                          MaskedRequestTarget(req.target);
  if (log::CurrentFormat() == log::Format::Json) {
    WriteWhole(stdout, log::JsonRecord(log::Level::Info, "http request",
                                       {{"method", req.method},
                                        {"url", url},
                                        {"proto", req.proto},
                                        {"remote", req.remoteAddr},
                                        {"status", std::to_string(status)},
                                        {"bytes", std::to_string(bytes)},
                                        {"duration", FormatDuration(took)}}) +
                           "\n");
    return;
  }
  std::string statusText = std::to_string(status);
  // Colour codes go only to a terminal, so redirected output stays plain text. The class is tested
  // from the top down: 503 is red, 404 yellow, 302 cyan and 200 green.
  if (tty) {
    const char* colour = status >= 500   ? "\x1b[31m"
                         : status >= 400 ? "\x1b[33m"
                         : status >= 300 ? "\x1b[36m"
                                         : "\x1b[32m";
    statusText = colour + statusText + "\x1b[0m";
  }
  WriteWhole(stdout, std::string(stamp) + " \"" + req.method + " " + url + " " + req.proto +
                         "\" from " + req.remoteAddr + " - " + statusText + " " +
                         std::to_string(bytes) + "B in " + FormatDuration(took) + "\n");
}

}  // namespace

std::string MakeRequestIdPrefix() {
  char host[256] = {};
  std::string hostname = "localhost";
  // Passing one byte less than the zero-filled buffer keeps a final NUL even if a long name is cut
  // off. On failure or an empty name, "localhost" stays.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    hostname = host;
  }
  std::string b64;
  // Twelve random bytes encode to 16 base64 characters without padding. Dropping '+' and '/' can
  // leave fewer than ten, in which case a new batch is drawn.
  while (b64.size() < 10) {
    unsigned char buf[12];
    if (!security::RandomBytes(buf, sizeof buf)) {
      continue;
    }
    b64 = security::Base64Encode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
    std::erase_if(b64, [](char c) { return c == '+' || c == '/'; });
  }
  return hostname + "/" + b64.substr(0, 10);
}

http::Middleware RequestIdMiddleware(std::string prefix) {
  // An atomic cannot be copied, so it sits behind a shared pointer: the lambda stays copyable and
  // its copies continue one common count.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [prefix = std::move(prefix), counter](http::Request& req, http::Response& res,
                                               const http::Handler& next) {
    std::string id = req.Header("X-Request-Id");
    if (id.empty()) {
      // fetch_add returns the old value, so the first ID ends in "-000001". Above 999999 the
      // number simply grows; 24 characters hold the 20 digits of the largest 64-bit value.
      char digits[24];
      std::snprintf(digits, sizeof digits, "%06llu",
                    static_cast<unsigned long long>(counter->fetch_add(1) + 1));
      id = prefix + "-" + digits;
    }
    req.requestId = std::move(id);
    next(req, res);
  };
}

// The first non-empty header in this order decides alone. If its value is not an IP address,
// remoteAddr stays as it was and the later headers are not tried.
http::Middleware RealIpMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    std::string ip;
    if (auto v = req.Header("True-Client-IP"); !v.empty()) {
      ip = std::string(TrimBlanks(v));
    } else if (auto x = req.Header("X-Real-IP"); !x.empty()) {
      ip = std::string(TrimBlanks(x));
    } else if (auto f = req.Header("X-Forwarded-For"); !f.empty()) {
      // For "a, b" this takes "a"; without a comma, find returns npos and the whole value is used.
      ip = std::string(TrimBlanks(std::string_view(f).substr(0, f.find(','))));
    }
    if (!ip.empty() && IsIpAddress(ip)) {
      req.remoteAddr = ip;
    }
    next(req, res);
  };
}

http::Middleware AccessLogMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    try {
      next(req, res);
    } catch (...) {
      // The line reports 500 and 0 bytes because the response may be half built. Rethrowing leaves
      // the actual answer to a step further out.
      WriteAccessLine(req, 500, 0, std::chrono::steady_clock::now() - start);
      throw;
    }
    WriteAccessLine(req, res.Status(), res.Body().size(), std::chrono::steady_clock::now() - start);
  };
}

http::Middleware SecurityHeadersMiddleware(bool https) {
  return [https](http::Request& req, http::Response& res, const http::Handler& next) {
    // The handler runs first, since the content type that decides about the framing headers is
    // known only afterwards. Comparing just nine characters also matches "text/html;
    // charset=utf-8".
    next(req, res);
    const std::string type = res.Header().Get("Content-Type");
    if (type.size() >= 9 &&
        http::EqualsIgnoreCase(std::string_view(type).substr(0, 9), "text/html")) {
      // No page of this server is meant to be framed (clickjacking of the sign-in and consent
      // forms); the CSP form is what current browsers read, the older header the rest.
      res.Header().Set("X-Frame-Options", "DENY");
      // A policy set by the handler is left untouched, not merged with this one.
      if (!res.Header().Has("Content-Security-Policy")) {
        res.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
      }
    }
    if (https) {
      res.Header().Set("Strict-Transport-Security", "max-age=31536000");
    }
  };
}

http::Middleware NoStoreMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    // Set before the handler runs, so a handler can still replace these values.
    res.Header().Set("Cache-Control", "no-store");
    res.Header().Set("Pragma", "no-cache");
    next(req, res);
  };
}

http::Middleware TrailingSlashMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    // The size test keeps the root path "/" intact. Only routePath changes, and by one slash at
    // most; steps that read req.path still see the path as sent.
    if (req.routePath.size() > 1 && req.routePath.back() == '/') {
      req.routePath.pop_back();
    }
    next(req, res);
  };
}

http::Middleware DeadlineMiddleware(std::shared_ptr<const Clock> clock,
                                    std::chrono::seconds limit) {
  return [clock = std::move(clock), limit](http::Request& req, http::Response& res,
                                           const http::Handler& next) {
    req.deadline = clock->Now() + limit;
    next(req, res);
    // The limit does not interrupt a running handler; it is checked once the handler returns. A
    // status already chosen is kept even when the answer is late.
    if (clock->Now() >= *req.deadline && !res.StatusWritten()) {
      res.SetStatus(504);
    }
  };
}

}  // namespace quillora::server
