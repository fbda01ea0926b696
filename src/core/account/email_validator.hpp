// The rule for an e-mail address that a user or an administrator types.
#pragma once

#include <string_view>

#include "common/errors.hpp"

namespace quillora::core {

class EmailValidator {
 public:
  // Local part, "@", a domain with a dot and a top-level label of at least two letters; else
  // the ValidationError "Please enter a valid email address.".
  static Status ValidateEmailAddress(std::string_view email);
};

}  // namespace quillora::core
