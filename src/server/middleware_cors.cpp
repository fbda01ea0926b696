/*
 * Decides which cross-origin browser requests may read an answer and adds the matching CORS
 * headers. A preflight is answered here and never reaches the next handler, while any other
 * request is passed on whether or not its origin is allowed. Permission is expressed only by
 * Access-Control-Allow-Origin: when it is absent, the browser withholds the answer from the
 * calling script. Origins are checked by path first, and the provider is asked only for the
 * endpoints limited to registered origins.
 */
#include "common/text.hpp"
#include "http/headers.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "OPTIONS"};
// Compared exactly with the output of CanonicalHeaderKey, so new entries must be spelled in that
// canonical form.
constexpr std::string_view kAllowedHeaders[] = {"Accept", "Authorization", "Content-Type",
                                                "X-Csrf-Token"};

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool IsMethodAllowed(std::string_view method) {
  const std::string upper = ToUpper(method);
  for (auto m : kAllowedMethods) {
    if (m == upper) {
      return true;
    }
  }
  return false;
}

// "content-type, x-csrf-token" -> {"Content-Type", "X-Csrf-Token"}
std::vector<std::string> ParseHeaderList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = TrimBlanks(list.substr(0, comma));
    // After the last item the view is emptied, which ends the loop. Blank items, as in "a,,b", are
    // skipped.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) {
      out.push_back(http::CanonicalHeaderKey(item));
    }
  }
  return out;
}

// An empty list passes, so a preflight that announces no extra headers is not refused for it.
bool AreHeadersAllowed(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    bool found = false;
    for (auto allowed : kAllowedHeaders) {
      found = found || h == allowed;
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

bool IsOriginAllowed(WebOriginsProvider& webOrigins, const http::Request& req,
                     const std::string& origin) {
  const std::string& path = req.path;
  if (path == "/.well-known/openid-configuration" || path == "/certs") {
    return true;
  }
  // A single-page app revokes its tokens at sign-out; introspection is for servers, not browsers.
  if (path != "/auth/token" && path != "/auth/revoke" && path != "/auth/logout" &&
      path != "/userinfo") {
    return false;
  }
  auto origins = webOrigins.GetAllWebOrigins();
  // If the origins cannot be loaded, the origin counts as not allowed; the request itself does not
  // fail.
  if (!origins) {
    log::Error(origins.error().Message(), {{"request-id", req.requestId}});
    return false;
  }
  // The whole string must match, including scheme, port and letter case.
  for (const auto& o : *origins) {
    if (o == origin) {
      return true;
    }
  }
  return false;
}

}  // namespace

http::Middleware CorsMiddleware(std::shared_ptr<WebOriginsProvider> webOrigins) {
  return [webOrigins = std::move(webOrigins)](http::Request& req, http::Response& res,
                                              const http::Handler& next) {
    auto& headers = res.Header();
    const std::string origin = req.Header("Origin");
    const std::string requestedMethod = req.Header("Access-Control-Request-Method");
    // OPTIONS without Access-Control-Request-Method is no preflight and takes the ordinary path
    // below.
    if (req.method == "OPTIONS" && !requestedMethod.empty()) {
      // Added before the decision, so that refusals carry it too and a cache does not reuse one
      // origin's answer for another.
      headers.Add("Vary", "Origin");
      headers.Add("Vary", "Access-Control-Request-Method");
      headers.Add("Vary", "Access-Control-Request-Headers");
      const auto requestedHeaders = ParseHeaderList(req.Header("Access-Control-Request-Headers"));
      if (!origin.empty() && IsOriginAllowed(*webOrigins, req, origin) &&
          IsMethodAllowed(requestedMethod) && AreHeadersAllowed(requestedHeaders)) {
        headers.Set("Access-Control-Allow-Origin", origin);
        headers.Set("Access-Control-Allow-Methods", ToUpper(requestedMethod));
        if (!requestedHeaders.empty()) {
          std::string joined;
          for (const auto& h : requestedHeaders) {
            joined += joined.empty() ? h : ", " + h;
          }
          headers.Set("Access-Control-Allow-Headers", joined);
        }
      }
      // A refused preflight also gets 200; the missing allow headers are what tell the browser no.
      res.SetStatus(200);
      return;
    }
    headers.Add("Vary", "Origin");
    if (!origin.empty() && IsOriginAllowed(*webOrigins, req, origin) &&
        IsMethodAllowed(req.method)) {
      headers.Set("Access-Control-Allow-Origin", origin);
    }
    next(req, res);
  };
}

}  // namespace quillora::server
