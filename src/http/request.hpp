// One HTTP request as the middleware, the router and the handlers see it.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"

namespace quillora::http {

// Typed values that the middleware and the guards attach to a request ("Settings",
// "SessionIdentifier", "JwtInfo", ...). A value is read back with the type it was stored as.
class ContextValues {
 public:
  template <class T>
  void Set(std::string key, T value) {
    values_[std::move(key)] = std::move(value);
  }
  // Null when the key is absent or holds another type.
  template <class T>
  const T* Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void Erase(std::string_view key) {
    if (auto it = values_.find(key); it != values_.end()) {
      values_.erase(it);
    }
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

struct Request {
  std::string method;     // as received, e.g. "GET"
  std::string target;     // the request-target as received (path and query)
  std::string path;       // the percent-decoded path
  std::string routePath;  // the path the router matches; middleware may adjust it
  std::string rawQuery;
  Values query;
  Values form;  // an application/x-www-form-urlencoded or multipart/form-data body
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" as connected ("[::1]:port" for IPv6)
  std::string proto = "HTTP/1.1";
  bool tls = false;

  std::string requestId;
  std::optional<TimePoint> deadline;
  std::vector<std::pair<std::string, std::string>> pathParams;  // set by the router
  // The pattern of the route that answered ("/admin/clients/{clientId}/settings"), set by the
  // router; null while no route was matched. It points into the router, which outlives requests.
  const std::string* routePattern = nullptr;
  ContextValues context;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The value of the first cookie of that name.
  std::optional<std::string> CookieValue(std::string_view name) const;
  // The first value from the form body, else from the query.
  std::string FormValue(std::string_view key) const;
  // A route parameter by the name written in braces in the route pattern; "" when absent.
  std::string PathParam(std::string_view name) const;
};

// Builds a request from what arrived on the wire: splits and decodes the target, parses the query
// and a form body. Invalid percent-encoding or a target that is not a path is an error, which the
// transport answers with 400.
Result<Request> MakeRequest(std::string method, std::string target, Headers headers = {},
                            std::string body = {}, std::string remoteAddr = {});

}  // namespace quillora::http
