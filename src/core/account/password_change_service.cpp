/*
 * Replaces a user's password after checking the form from the current password to the policy,
 * stopping at the first refusal. The user object is untouched until the new hash exists; then the
 * hash and the cleared reset code are saved together, and the audit record follows.
 */
#include "core/account/password_change_service.hpp"

#include <cstdint>
#include <utility>

#include "common/text.hpp"
#include "common/try.hpp"
#include "core/account/password_validator.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

Status PasswordChangeService::ChangePassword(data::User& user, data::PasswordPolicy policy,
                                             const ChangePasswordInput& input,
                                             std::string_view loggedInUser) const {
  // Trimming only tests for blank input: three spaces are refused here, while a password with a
  // space at either end is verified with that space.
  if (TrimSpace(input.CurrentPassword).empty()) {
    return FailValidation("", std::string(kCurrentPasswordRequiredMessage));
  }
  if (!security::VerifyPasswordHash(user.PasswordHash, input.CurrentPassword)) {
    return FailValidation("", std::string(kCurrentPasswordWrongMessage));
  }
  if (TrimSpace(input.NewPassword).empty()) {
    return FailValidation("", std::string(kNewPasswordRequiredMessage));
  }
  if (input.NewPassword != input.NewPasswordConfirmation) {
    return FailValidation("", std::string(kPasswordConfirmationMismatchMessage));
  }
  // Must come before hashing, since the policy check also refuses passwords too long to be hashed
  // whole.
  QUILLORA_CHECK(PasswordValidator::ValidatePassword(policy, input.NewPassword));
  auto hash = security::HashPassword(input.NewPassword);
  if (!hash) {
    return Fail(hash.error().Wrap("unable to hash the new password"));
  }
  user.PasswordHash = std::move(*hash);
  // A reset link sent before the change must not set a password over the one just chosen.
  user.ForgotPasswordCodeEncrypted.clear();
  user.ForgotPasswordCodeIssuedAt.reset();
  QUILLORA_CHECK(db_.SaveUser(user));
  log::LogAudit("changed_password", {{"userId", static_cast<std::int64_t>(user.Id)},
                                     {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
