// The rules for an e-mail address that a user or an administrator types.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ValidateEmailInput {
  std::string Email;
  std::string EmailConfirmation;
  // The user the address is for; another user holding the address refuses it.
  std::string Subject;
};

class EmailValidator {
 public:
  explicit EmailValidator(data::Database& db) : db_(db) {}

  // Local part, "@", a domain with a dot and a top-level label of at least two letters; else
  // the ValidationError "Please enter a valid email address.".
  static Status ValidateEmailAddress(std::string_view email);

  // A new address for the user of input.Subject: present, well formed, at most 60 bytes, equal
  // to its confirmation and held by no other user. Answers the first rule that fails as a
  // ValidationError without a code; a failed lookup is returned as it is.
  Status ValidateEmailUpdate(const ValidateEmailInput& input) const;

 private:
  data::Database& db_;
};

}  // namespace quillora::core
