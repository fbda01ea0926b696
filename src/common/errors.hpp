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

// An error handed back to the caller. Infrastructure failures carry a message wrapped on the way
// as "unable to <operation>: <cause>"; a refusal also carries its ValidationError, which survives
// wrapping so that callers can tell the two apart.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error Validation(std::string code, std::string description);
  static Error Validation(ValidationError v);

  const std::string& Message() const { return message_; }
  bool IsValidation() const { return validation_.has_value(); }
  const std::optional<ValidationError>& AsValidation() const { return validation_; }

  // Returns "<what>: <this message>", keeping the validation payload.
  Error Wrap(std::string_view what) const;

 private:
  std::string message_;
  std::optional<ValidationError> validation_;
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
inline tl::unexpected<Error> FailValidation(std::string code, std::string description) {
  return tl::unexpected<Error>(Error::Validation(std::move(code), std::move(description)));
}

}  // namespace quillora
