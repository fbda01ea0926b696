/*
 * Builds validation errors and wraps existing errors with context, copying the payload and kind so
 * that callers can still test for them.
 */
#include "common/errors.hpp"

namespace quillora {

std::string ValidationError::Text() const {
  if (code.find_first_not_of(" \t\r\n") == std::string::npos) {
    return description;
  }
  return "(" + code + ") " + description;
}

Error Error::Validation(std::string code, std::string description) {
  return Validation(ValidationError{std::move(code), std::move(description)});
}

Error Error::Validation(ValidationError v) {
  // The text is made before the move below empties v.
  Error e(v.Text());
  e.validation_ = std::move(v);
  return e;
}

Error Error::Wrap(std::string_view what) const {
  Error e(std::string(what) + ": " + message_);
  e.validation_ = validation_;
  e.kind_ = kind_;
  return e;
}

}  // namespace quillora
