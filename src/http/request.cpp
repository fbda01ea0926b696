/*
 * Builds a Request from its raw pieces and answers lookups on it. MakeRequest first moves the
 * pieces in, then works on views into the stored target: it splits off the query, decodes the path
 * and parses the query and form. A failure at any step returns an error and no request.
 */
#include "http/request.hpp"

#include "http/cookie.hpp"
#include "http/multipart.hpp"

namespace quillora::http {
namespace {

bool IsFormContentType(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && media.back() == ' ') {
    media.remove_suffix(1);
  }
  return EqualsIgnoreCase(media, "application/x-www-form-urlencoded");
}

}  // namespace

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (fieldName != "Cookie") {
      continue;
    }
    for (auto& [n, v] : ParseCookieHeader(value)) {
      if (n == name) {
        // The cookie list is a temporary of this loop, so its value can be moved out.
        return std::move(v);
      }
    }
  }
  return std::nullopt;
}

std::string Request::FormValue(std::string_view key) const {
  // A key present in the form hides the query even when its form value is empty.
  return form.Has(key) ? form.Get(key) : query.Get(key);
}

std::string Request::PathParam(std::string_view name) const {
  for (const auto& [n, v] : pathParams) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

Result<Request> MakeRequest(std::string method, std::string target, Headers headers,
                            std::string body, std::string remoteAddr) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.remoteAddr = std::move(remoteAddr);

  std::string_view t = req.target;
  // Absolute form (RFC 9112 section 3.2.2): drop scheme and authority.
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    const auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // The split comes before decoding, so an encoded %3F stays in the path.
  const auto question = t.find('?');
  std::string_view rawPath = t.substr(0, question);
  if (question != std::string_view::npos) {
    req.rawQuery = std::string(t.substr(question + 1));
  }
  if (rawPath != "*" && (rawPath.empty() || rawPath.front() != '/')) {
    return Fail("invalid request target");
  }
  auto path = PercentDecode(rawPath, false);
  if (!path) {
    return tl::unexpected(path.error());
  }
  req.path = std::move(*path);
  req.routePath = req.path;

  auto query = ParseQuery(req.rawQuery);
  if (!query) {
    return tl::unexpected(query.error());
  }
  req.query = std::move(*query);

  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    const std::string contentType = req.headers.Get("Content-Type");
    // Starts as an empty success, so a body of another content type leaves the form empty and is
    // no error.
    Result<Values> form = Values{};
    if (IsFormContentType(contentType)) {
      form = ParseQuery(req.body);
    } else if (IsMultipartFormContentType(contentType)) {
      form = ParseMultipartForm(contentType, req.body);
    }
    if (!form) {
      return tl::unexpected(form.error());
    }
    req.form = std::move(*form);
  }
  return req;
}

}  // namespace quillora::http
