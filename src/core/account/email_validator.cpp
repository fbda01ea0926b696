#include "core/account/email_validator.hpp"

#include <re2/re2.h>

#include "data/database.hpp"

namespace quillora::core {

Status EmailValidator::ValidateEmailAddress(std::string_view email) {
  static const RE2 kPattern(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
  if (!RE2::FullMatch(email, kPattern)) {
    return FailValidation("", "Please enter a valid email address.");
  }
  return {};
}

Status EmailValidator::ValidateEmailUpdate(const ValidateEmailInput& input) const {
  if (input.Email.empty()) {
    return FailValidation("", "Please enter an email address.");
  }
  if (auto valid = ValidateEmailAddress(input.Email); !valid) {
    return valid;
  }
  if (input.Email.size() > 60) {
    return FailValidation("", "The email address cannot exceed a maximum length of 60 characters.");
  }
  if (input.Email != input.EmailConfirmation) {
    return FailValidation("", "The email and email confirmation entries must be identical.");
  }
  auto holder = db_.GetUserByEmail(input.Email);
  if (!holder) {
    return Fail(std::move(holder).error());
  }
  if (*holder && (*holder)->Subject != input.Subject) {
    return FailValidation("", "Apologies, but this email address is already registered.");
  }
  return {};
}

}  // namespace quillora::core
