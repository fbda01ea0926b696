/*
 * Protects state-changing requests by requiring a token that matches a secret held in an
 * authenticated cookie. CsrfMiddleware reads the secret from the cookie or issues a new one,
 * stores a masked copy in the request context for CsrfToken, and then checks the token sent with
 * unsafe methods. CsrfExemptMiddleware has to run earlier in the chain, because its context flag
 * is what makes CsrfMiddleware step aside. No secrets are stored on the server; any process with
 * the same authentication key can verify the cookie.
 */
#include <optional>

#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::size_t kTokenLength = 32;
// Used both for the cookie's lifetime in the browser and for the age check in DecodeCookie, so the
// two agree.
constexpr auto kCookieMaxAge = std::chrono::hours(12);
constexpr std::string_view kExemptKey = "csrf.exempt";
constexpr std::string_view kTokenKey = "csrf.token";
constexpr std::string_view kExemptPrefixes[] = {
    "/static", "/userinfo", "/auth/token", "/auth/revoke", "/auth/introspect", "/auth/callback"};

std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Including the cookie name ties the MAC to this cookie: a value signed with the same key for
// another purpose does not verify here.
std::string Mac(std::string_view key, std::string_view payload) {
  return security::Base64UrlEncode(
      security::HmacSha256(key, std::string(kCsrfCookieName) + "|" + std::string(payload)));
}

// Cookie value: "<issued unix seconds>|<base64url secret>|<base64url HMAC of name and both>".
std::string EncodeCookie(std::string_view key, std::string_view secret, TimePoint now) {
  const std::string payload =
      std::to_string(UnixSeconds(now)) + "|" + security::Base64UrlEncode(secret);
  return payload + "|" + Mac(key, payload);
}

// The secret, when the cookie is authentic, younger than its maximum age and well formed.
std::optional<std::string> DecodeCookie(std::string_view key, std::string_view value,
                                        TimePoint now) {
  // The payload contains a '|' of its own, so the MAC is split off at the last one. Base64url
  // never produces that character, which keeps the split unambiguous.
  const auto last = value.rfind('|');
  if (last == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload = value.substr(0, last);
  // Verified before anything is parsed, so the fields read below were written by EncodeCookie
  // under the same key.
  if (!security::ConstantTimeEquals(Mac(key, payload), value.substr(last + 1))) {
    return std::nullopt;
  }
  const auto bar = payload.find('|');
  if (bar == std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t issued = 0;
  for (char c : payload.substr(0, bar)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    issued = issued * 10 + (c - '0');
  }
  // Twelve hours are 43200 seconds; a cookie of exactly that age still passes, one second more and
  // it is dropped.
  if (issued < UnixSeconds(now) - std::chrono::seconds(kCookieMaxAge).count()) {
    return std::nullopt;
  }
  auto secret = security::Base64UrlDecode(payload.substr(bar + 1));
  // Mask indexes the secret up to kTokenLength, so another length must not get through.
  if (!secret || secret->size() != kTokenLength) {
    return std::nullopt;
  }
  return *secret;
}

// A fresh pad followed by pad XOR secret, in standard base64 (64 bytes before encoding).
std::optional<std::string> Mask(const std::string& secret) {
  // A new pad per call makes the token differ in each page although the secret stays the same,
  // which keeps compressed pages from revealing it. For one byte, pad 0x5A and secret 0x0F give
  // 0x55.
  std::string pad(kTokenLength, '\0');
  if (!security::RandomBytes(pad.data(), pad.size())) {
    return std::nullopt;
  }
  std::string out = pad;
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    out += static_cast<char>(pad[i] ^ secret[i]);
  }
  return security::Base64Encode(out);
}

// Anything that is not 64 bytes of valid base64 counts as no token at all.
std::optional<std::string> Unmask(std::string_view sent) {
  auto raw = security::Base64Decode(sent);
  if (!raw || raw->size() != 2 * kTokenLength) {
    return std::nullopt;
  }
  std::string secret(kTokenLength, '\0');
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    // XOR with the same pad undoes the mask: 0x5A and 0x55 give 0x0F again.
    secret[i] = static_cast<char>((*raw)[i] ^ (*raw)[i + kTokenLength]);
  }
  return secret;
}

// These methods are not expected to change state and need no token. The comparison is
// case-sensitive, so "get" is treated as unsafe.
bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

http::Middleware CsrfExemptMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Handler& next) {
    for (auto prefix : kExemptPrefixes) {
      if (std::string_view(req.path).substr(0, prefix.size()) == prefix) {
        req.context.Set(std::string(kExemptKey), true);
        break;
      }
    }
    next(req, res);
  };
}

http::Middleware CsrfMiddleware(CsrfOptions options) {
  return
      [o = std::move(options)](http::Request& req, http::Response& res, const http::Handler& next) {
        if (req.context.Has(kExemptKey)) {
          next(req, res);
          return;
        }
        const TimePoint now = o.clock->Now();
        std::optional<std::string> secret;
        if (auto cookie = req.CookieValue(kCsrfCookieName)) {
          secret = DecodeCookie(o.authenticationKey, *cookie, now);
        }
        // Reached when the cookie is missing, expired or not authentic. An unsafe request is then
        // compared with a secret drawn just now, so a token from an earlier page no longer
        // matches. A valid cookie is not reissued, so its lifetime counts from the first issue and
        // not from the last use.
        if (!secret) {
          std::string fresh(kTokenLength, '\0');
          if (!security::RandomBytes(fresh.data(), fresh.size())) {
            log::Error("unable to generate a CSRF token", {{"request-id", req.requestId}});
            res.Error(500, "Internal Server Error");
            return;
          }
          http::Cookie cookie;
          cookie.name = std::string(kCsrfCookieName);
          cookie.value = EncodeCookie(o.authenticationKey, fresh, now);
          cookie.maxAge = static_cast<int>(std::chrono::seconds(kCookieMaxAge).count());
          cookie.expires = now + kCookieMaxAge;
          cookie.httpOnly = true;
          cookie.secure = o.secure;
          cookie.sameSite = http::SameSite::Lax;
          res.SetCookie(cookie);
          secret = std::move(fresh);
        }
        auto masked = Mask(*secret);
        if (!masked) {
          log::Error("unable to generate a CSRF token", {{"request-id", req.requestId}});
          res.Error(500, "Internal Server Error");
          return;
        }
        // Has to be stored before next runs, since handlers fetch it through CsrfToken while
        // rendering. The stored type is std::string, the type CsrfToken asks for.
        req.context.Set(std::string(kTokenKey), std::move(*masked));

        // Without a reachesHandler callback, every unsafe request is checked.
        if (!IsSafeMethod(req.method) && (!o.reachesHandler || o.reachesHandler(req))) {
          std::string sent = req.Header(kCsrfHeaderName);
          // The form field counts only when the header is empty; a wrong header value is not
          // rescued by a correct field.
          if (sent.empty()) {
            sent = req.form.Get(kCsrfFieldName);
          }
          const auto unmasked = Unmask(sent);
          if (!unmasked) {
            res.Error(403, "Forbidden - CSRF token not found in request");
            return;
          }
          if (!security::ConstantTimeEquals(*unmasked, *secret)) {
            res.Error(403, "Forbidden - CSRF token invalid");
            return;
          }
        }
        // The page depends on the secret in the cookie, so a cache must not serve it to a client
        // with a different cookie.
        res.Header().Add("Vary", "Cookie");
        next(req, res);
      };
}

// The context has no token when CsrfMiddleware stepped aside or did not run, and the result is
// then empty.
std::string CsrfToken(const http::Request& req) {
  const std::string* token = req.context.Get<std::string>(kTokenKey);
  return token == nullptr ? std::string() : *token;
}

}  // namespace quillora::server
