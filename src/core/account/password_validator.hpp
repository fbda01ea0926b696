// The password policy of the settings, checked wherever a password is chosen: the account's
// change-password page, registration, password reset and the console's user pages.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "data/enums.hpp"

namespace quillora::core {

class PasswordValidator {
 public:
  // Answers the first rule of `policy` the password breaks, as a ValidationError without a code:
  // the minimum length in bytes, then a lower-case letter, an upper-case letter, a digit and a
  // character that is neither letter nor digit, as the policy requires. Letters and digits are
  // Unicode classes, so "É" is an upper-case letter. A policy value outside the enumeration
  // behaves as none. A password the hash cannot take whole (over 72 bytes) is refused rather
  // than silently shortened.
  static Status ValidatePassword(data::PasswordPolicy policy, std::string_view password);

  static constexpr std::size_t kMaxBytes = 72;
};

}  // namespace quillora::core
