// The rule for a user's new address, apart from the address rule so that the latter needs no
// repository (the fuzz targets link it alone).
#include "core/account/email_validator.hpp"
#include "data/database.hpp"

namespace quillora::core {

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
