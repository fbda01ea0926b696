// The response a handler builds; the transport sends it once the middleware chain has returned.
#pragma once

#include <string>
#include <string_view>

#include "http/cookie.hpp"
#include "http/headers.hpp"

namespace quillora::http {

// The reason phrase of a status code ("Forbidden"); "" for an unknown code.
std::string_view StatusText(int status);

class Response {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  int Status() const { return status_; }
  // True once a handler has chosen a status or written body bytes.
  bool StatusWritten() const { return written_; }
  void SetStatus(int status) {
    status_ = status;
    written_ = true;
  }

  const std::string& Body() const { return body_; }
  // Moves the body out (the transport does this once the chain has returned).
  std::string TakeBody() { return std::move(body_); }
  // Appends to the body; the status stays 200 unless one was set.
  void Write(std::string_view data) {
    body_.append(data);
    written_ = true;
  }

  // Status, content type and whole body in one step.
  void Send(int status, std::string_view contentType, std::string body);
  // A plain-text error: the message and a line feed, never sniffed as another type.
  void Error(int status, std::string_view message);
  void Redirect(std::string location, int status);
  void SetCookie(const Cookie& cookie);

  // Forgets status and body and puts back the given headers (used after a failed handler).
  void Reset(Headers headers);

 private:
  int status_ = 200;
  bool written_ = false;
  Headers headers_;
  std::string body_;
};

}  // namespace quillora::http
