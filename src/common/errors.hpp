// Error values shared by every layer: infrastructure errors and user-facing validation refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quillora {

// A user-facing refusal: an OAuth error code (may be empty) and one fixed English sentence.
struct ValidationError {
  std::string code;
  std::string description;

  // "(code) description" when the code is not blank, else the description alone.
  std::string Text() const;
};

// A well-known error that callers recognise by identity (Error::Is) rather than by its text.
// Declare each one `inline constexpr` in a header so that the whole program shares its address.
struct ErrorKind {
  std::string_view message;
};

// An error handed back to the caller. Infrastructure failures carry a message wrapped on the way
// as "unable to <operation>: <cause>"; a refusal also carries its ValidationError, which survives
// wrapping so that callers can tell the two apart.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a well-known kind, carrying the kind's message. The kind must outlive the error.
  explicit Error(const ErrorKind& kind) : message_(kind.message), kind_(&kind) {}
  explicit Error(const ErrorKind&& kind) = delete;

  static Error Validation(std::string code, std::string description);
  static Error Validation(ValidationError v);

  const std::string& Message() const { return message_; }
  bool IsValidation() const { return validation_.has_value(); }
  const std::optional<ValidationError>& AsValidation() const { return validation_; }
  // True when this error, or the error it wraps, is of `kind`.
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }

  // Returns "<what>: <this message>", keeping the validation payload and the kind.
  Error Wrap(std::string_view what) const;

 private:
  std::string message_;
  std::optional<ValidationError> validation_;
  const ErrorKind* kind_ = nullptr;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> Fail(const ErrorKind& kind) {
  return tl::unexpected<Error>(Error(kind));
}
inline tl::unexpected<Error> Fail(const ErrorKind&& kind) = delete;
inline tl::unexpected<Error> FailValidation(std::string code, std::string description) {
  return tl::unexpected<Error>(Error::Validation(std::move(code), std::move(description)));
}

}  // namespace quillora
