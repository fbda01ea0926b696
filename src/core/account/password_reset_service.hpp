// Forgotten passwords: the reset link sent by e-mail (at most one per 90 seconds for an
// address), the check of a link, and the new password set through it.
#pragma once

#include <chrono>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/account/account_email.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

inline constexpr std::chrono::seconds kPasswordResetCodeLifetime{300};
inline constexpr std::chrono::seconds kPasswordResetResendThrottle{90};

struct ResetPasswordInput {
  std::string Email;  // from the link
  std::string Code;   // from the link
  std::string Password;
  std::string PasswordConfirmation;
};

class PasswordResetService {
 public:
  PasswordResetService(data::Database& db, const Clock& clock, const Random& random,
                       std::string baseUrl);

  // The forgot-password form. Success means "a link was sent if the address is known": an
  // unknown address, and with SMTP off every address (decided before any lookup), succeed
  // without sending anything. Refusals (ValidationErrors): an address without exactly one "@",
  // and a known address that had a link less than 90 seconds ago (the wait in whole seconds).
  Status RequestPasswordReset(const data::Settings& settings, const std::string& email,
                              TemplatedEmailSender& mail);

  // The link with which a user created without a password sets one: a new code stored with the
  // current time, then the e-mail "create a password for your new account". A failure to send is
  // returned; the code stays stored.
  Status SendSetPasswordLink(const data::Settings& settings, data::User& user,
                             TemplatedEmailSender& mail);

  // The reset link as opened: true when its code is not the stored one or has expired (the page
  // offers a new link); false when the form may be shown. Missing values, an unknown address and
  // a stored code that cannot be decrypted (none stored included) are errors.
  Result<bool> CheckResetLink(const data::Settings& settings, const std::string& email,
                              const std::string& code);

  // The new password: form refusals first (ValidationErrors), then the link's checks as errors
  // ("invalid forgot password code" for a wrong or expired code); then the password is stored
  // and the code cleared, so that a link works once.
  Status ResetPassword(const data::Settings& settings, const ResetPasswordInput& input);

 private:
  data::Database& db_;
  const Clock& clock_;
  const Random& random_;
  std::string baseUrl_;
};

}  // namespace quillora::core
