// The account's change-password form: its checks in order and the save of the new password.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

inline constexpr std::string_view kCurrentPasswordRequiredMessage = "Current password is required.";
inline constexpr std::string_view kCurrentPasswordWrongMessage =
    "Authentication failed. Check your current password and try again.";
inline constexpr std::string_view kNewPasswordRequiredMessage = "New password is required.";
inline constexpr std::string_view kPasswordConfirmationMismatchMessage =
    "The new password confirmation does not match the password.";

// The form's values as sent (passwords are never trimmed).
struct ChangePasswordInput {
  std::string CurrentPassword;
  std::string NewPassword;
  std::string NewPasswordConfirmation;
};

class PasswordChangeService {
 public:
  // `db` must outlive the service.
  explicit PasswordChangeService(data::Database& db) : db_(db) {}

  // Refuses, as a ValidationError without a code, the first of: a blank current password, a
  // current password that does not match, a blank new password, a confirmation that differs,
  // a new password the policy refuses (over 72 bytes included, so that nothing is ever hashed
  // cut short). Otherwise stores the new hash, clears any pending forgot-password code, saves
  // the user and writes "changed_password". User sessions and tokens stay as they are.
  Status ChangePassword(data::User& user, data::PasswordPolicy policy,
                        const ChangePasswordInput& input, std::string_view loggedInUser) const;

 private:
  data::Database& db_;
};

}  // namespace quillora::core
