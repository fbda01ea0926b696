#include "core/otp/otp_verifier.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "core/auth/scopes.hpp"
#include "log/log.hpp"
#include "security/totp.hpp"

namespace quillora::core {

bool ValidateOTPCode(std::string_view secretBase32, std::string_view code, const Clock& clock) {
  if (secretBase32.empty()) {
    return false;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return security::ValidateTotp(secretBase32, TrimSpace(code), now);
}

Result<OTPStepOutcome> OTPVerifier::VerifyOTPStepCode(data::User& user,
                                                      std::string_view pendingSecret,
                                                      std::string_view code) const {
  if (code.empty()) {
    return OTPStepOutcome::CodeRequired;
  }
  const log::AuditDetails details{{"userId", static_cast<std::int64_t>(user.Id)}};
  const std::string_view secret =
      user.OTPEnabled ? std::string_view(user.OTPSecret) : pendingSecret;
  if (!ValidateOTPCode(secret, code, clock_)) {
    log::LogAudit("auth_failed_otp", details);
    return OTPStepOutcome::IncorrectCode;
  }
  if (!user.OTPEnabled) {
    user.OTPSecret = std::string(pendingSecret);
    user.OTPEnabled = true;
    if (auto saved = db_.SaveUser(user); !saved) {
      return Fail(saved.error());
    }
  }
  log::LogAudit("auth_success_otp", details);
  if (!user.Enabled) {
    log::LogAudit("user_disabled", details);
    return OTPStepOutcome::UserDisabled;
  }
  return OTPStepOutcome::Accepted;
}

}  // namespace quillora::core
