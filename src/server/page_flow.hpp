// The page flow every handler is written in. A handler is a Server method that returns a Status:
// {} once it has answered, or the failure its route wrapper answers (PageRoute: the
// internal-error page; JsonRoute: the JSON error). In between, the steps below read the request,
// require what must exist and answer with a page, a redirect with a notice, or JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors.hpp"
#include "common/try.hpp"
#include "data/entities.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace quillora::server {

class Server;

using HandlerMethod = Status (Server::*)(http::Request&, http::Response&);
using HandlerFunction = std::function<Status(http::Request&, http::Response&)>;

// The route of a page handler: a failure is logged and answered with the internal-error page.
http::Handler PageRoute(Server& server, HandlerMethod method);
http::Handler PageRoute(Server& server, HandlerFunction handler);
// The route of a JSON endpoint: a failure is answered with the JSON error (400 for a refusal,
// else 500 "server_error").
http::Handler JsonRoute(Server& server, HandlerMethod method);
http::Handler JsonRoute(Server& server, HandlerFunction handler);

// Reads the fields of a form body (or of a query, given req.query). Absent fields read as "".
class FormReader {
 public:
  explicit FormReader(const http::Request& req) : values_(req.form) {}
  explicit FormReader(const http::Values& values) : values_(values) {}

  // The first value as sent.
  std::string Text(std::string_view name) const;
  // The first value without surrounding white space.
  std::string Trimmed(std::string_view name) const;
  // A checkbox is ticked only when its value is exactly "on".
  bool Checkbox(std::string_view name) const;
  // An unsigned decimal id: "<name> is required" when empty, else the parse error.
  Result<data::Id> Id(std::string_view name) const;
  // Every value of the field as an id, in the order sent; empty values are skipped.
  Result<std::vector<data::Id>> IdList(std::string_view name) const;
  // A list page number: 1 when absent, not a number or below 1; at most kMaxPage.
  int Page(std::string_view name = "page") const;

  static constexpr int kMaxPage = 1'000'000;

 private:
  const http::Values& values_;
};

// `text` as an unsigned decimal id; "<name> is required" when empty.
Result<data::Id> ParseId(std::string_view name, std::string_view text);
// The route parameter {name} as an id, with the errors of ParseId.
Result<data::Id> PathId(const http::Request& req, std::string_view name);

// The found value of a repository lookup; "<thing> not found" when it found nothing.
template <class T>
Result<T> Require(Result<std::optional<T>> lookup, std::string_view thing) {
  if (!lookup) {
    return Fail(std::move(lookup).error());
  }
  if (!*lookup) {
    return Fail(std::string(thing) + " not found");
  }
  return std::move(**lookup);
}

// The settings row the settings step put in the request context.
Result<const data::Settings*> RequestSettings(const http::Request& req);

// A 302 to the base URL followed by `path`.
void RedirectToPath(http::Response& res, std::string_view path);

// 200 with the JSON text and a final line feed.
void SendJson(http::Response& res, const nlohmann::json& body);
void SendJson(http::Response& res, const nlohmann::ordered_json& body);
// {"Success": true}, the answer of a page script's call that went through.
void SendJsonSuccess(http::Response& res);

// The one-shot notice a successful post leaves for the next display of its page.
inline constexpr std::string_view kNoticeSavedSuccessfully = "savedSuccessfully";

}  // namespace quillora::server
