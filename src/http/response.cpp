/*
 * Fills in the response that handlers build in memory; the setters that take a status go through
 * SetStatus, which also marks the response as written.
 */
#include "http/response.hpp"

#include <boost/beast/http/status.hpp>

namespace quillora::http {

std::string_view StatusText(int status) {
  namespace bh = boost::beast::http;
  // Checked before the cast, which would turn a negative status into a large unsigned number.
  if (status < 100 || status > 999) {
    return {};
  }
  const bh::status s = bh::int_to_status(static_cast<unsigned>(status));
  if (s == bh::status::unknown) {
    return {};
  }
  const auto reason = bh::obsolete_reason(s);
  return {reason.data(), reason.size()};
}

void Response::Send(int status, std::string_view contentType, std::string body) {
  headers_.Set("Content-Type", std::string(contentType));
  body_ = std::move(body);
  SetStatus(status);
}

void Response::Error(int status, std::string_view message) {
  // A length set earlier for another body would not fit the message.
  headers_.Del("Content-Length");
  headers_.Set("X-Content-Type-Options", "nosniff");
  Send(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

void Response::Redirect(std::string location, int status) {
  headers_.Set("Location", std::move(location));
  SetStatus(status);
}

void Response::SetCookie(const Cookie& cookie) {
  // Add rather than Set, so that several cookies each keep their own header.
  headers_.Add("Set-Cookie", SerializeCookie(cookie));
}

void Response::Reset(Headers headers) {
  headers_ = std::move(headers);
  body_.clear();
  status_ = 200;
  written_ = false;
}

}  // namespace quillora::http
