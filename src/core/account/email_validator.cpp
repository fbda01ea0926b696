/*
 * Judges an e-mail address by its form alone, matching the whole text against one pattern that is
 * compiled once.
 */
#include "core/account/email_validator.hpp"

#include <re2/re2.h>

namespace quillora::core {

Status EmailValidator::ValidateEmailAddress(std::string_view email) {
  static const RE2 kPattern(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
  if (!RE2::FullMatch(email, kPattern)) {
    return FailValidation("", "Please enter a valid email address.");
  }
  return {};
}

}  // namespace quillora::core
