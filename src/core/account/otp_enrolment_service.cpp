/*
 * Turns two-step verification on and off for an account, asking for the current password before
 * either change. A secret from NewPendingSecret is not kept here: the caller holds it and passes
 * it back to EnrolOTP with the first code.
 */
#include "core/account/otp_enrolment_service.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "common/try.hpp"
#include "core/otp/otp_verifier.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

Result<OTPSecret> OTPEnrolmentService::NewPendingSecret(const data::User& user,
                                                        const data::Settings& settings) const {
  return generator_.GenerateOTPSecret(&user, settings);
}

Status OTPEnrolmentService::EnrolOTP(data::User& user, std::string_view password,
                                     std::string_view pendingSecret, std::string_view code,
                                     std::string_view loggedInUser) const {
  // The password comes first, so that a wrong one ends the call before the verifier sees the code.
  if (!security::VerifyPasswordHash(user.PasswordHash, password)) {
    return FailValidation("", std::string(kOTPPasswordWrongMessage));
  }
  std::chrono::seconds wait(0);
  QUILLORA_TRY(const OTPStepOutcome outcome,
               verifier_.VerifyEnrolmentCode(user, pendingSecret, code, &wait));
  // Only Accepted leaves the switch; each other outcome returns a refusal. `wait` is used for
  // MustWait alone, and a disabled user gets the same message as a wrong code.
  switch (outcome) {
    case OTPStepOutcome::Accepted:
      break;
    case OTPStepOutcome::CodeRequired:
      return FailValidation("", std::string(kOTPCodeRequiredMessage));
    case OTPStepOutcome::MustWait:
      return FailValidation("", OTPWaitMessage(wait));
    case OTPStepOutcome::IncorrectCode:
    case OTPStepOutcome::UserDisabled:
      return FailValidation("", std::string(kIncorrectOTPCodeMessage));
  }
  log::LogAudit("enrolled_otp", {{"userId", static_cast<std::int64_t>(user.Id)},
                                 {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status OTPEnrolmentService::RemoveOTP(data::User& user, std::string_view password) const {
  if (!security::VerifyPasswordHash(user.PasswordHash, password)) {
    return FailValidation("", std::string(kOTPPasswordWrongMessage));
  }
  // The secret and the flag change in one save, so the stored user does not keep one without the
  // other.
  user.OTPSecret.clear();
  user.OTPEnabled = false;
  return db_.SaveUser(user);
}

}  // namespace quillora::core
