/*
 * Checks one-time password codes for sign-in and for enrolment. Both verifier methods run
 * checkCode, which opens a throttle attempt, matches the code to a time step, refuses a step
 * already used and reports success to the throttle. The sign-in path adds metrics, audit entries
 * and the test for a disabled user. The caller's User is updated on success, and is saved as a
 * whole when the code completes an enrolment.
 */
#include "core/otp/otp_verifier.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "common/metrics.hpp"
#include "core/auth/scopes.hpp"
#include "log/log.hpp"
#include "security/totp.hpp"

namespace quillora::core {

// A check without memory: unlike the OTPVerifier methods it neither counts attempts nor records
// the step.
bool ValidateOTPCode(std::string_view secretBase32, std::string_view code, const Clock& clock) {
  if (secretBase32.empty()) {
    return false;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return security::ValidateTotp(secretBase32, TrimSpace(code), now);
}

std::string OTPWaitMessage(std::chrono::seconds wait) {
  return "Too many incorrect codes. Please wait " + SecondsText(wait) + " before trying again.";
}

Result<OTPStepOutcome> OTPVerifier::VerifyOTPStepCode(data::User& user,
                                                      std::string_view pendingSecret,
                                                      std::string_view code,
                                                      std::chrono::seconds* wait) const {
  auto outcome = checkCode(user, pendingSecret, code, wait, true);
  if (!outcome || *outcome != OTPStepOutcome::Accepted) {
    return outcome;
  }
  const log::AuditDetails details{{"userId", static_cast<std::int64_t>(user.Id)}};
  metrics::Std().signIns.With({"otp", "success"}).Inc();
  log::LogAudit("auth_success_otp", details);
  // Tested after the code, so a wrong code gets the same answer whether or not the account is
  // disabled.
  if (!user.Enabled) {
    log::LogAudit("user_disabled", details);
    return OTPStepOutcome::UserDisabled;
  }
  return OTPStepOutcome::Accepted;
}

Result<OTPStepOutcome> OTPVerifier::VerifyEnrolmentCode(data::User& user,
                                                        std::string_view pendingSecret,
                                                        std::string_view code,
                                                        std::chrono::seconds* wait) const {
  // For an enrolled user checkCode would compare with the stored secret and ignore pendingSecret,
  // so that case is refused here.
  if (user.OTPEnabled) {
    return Fail("unable to enrol the one-time password: the user has enrolled already");
  }
  return checkCode(user, pendingSecret, code, wait, false);
}

Result<OTPStepOutcome> OTPVerifier::checkCode(data::User& user, std::string_view pendingSecret,
                                              std::string_view code, std::chrono::seconds* wait,
                                              bool signIn) const {
  // An empty code returns before BeginAttempt and so does not open a throttle attempt.
  if (code.empty()) {
    return OTPStepOutcome::CodeRequired;
  }
  const log::AuditDetails details{{"userId", static_cast<std::int64_t>(user.Id)}};
  const std::string key = OTPUserThrottleKey(user.Id);
  auto attempt = throttle_.BeginAttempt({key}, kOTPThrottlePolicy);
  if (!attempt) {
    return Fail(attempt.error());
  }
  // During a delay the code is not looked at, so even a correct one is refused. The caller may
  // pass a null wait when it has no use for the duration.
  if (attempt->wait.count() > 0) {
    if (wait != nullptr) {
      *wait = attempt->wait;
    }
    if (signIn) {
      metrics::Std().signInDelays.With({"otp"}).Inc();
      log::LogAudit("auth_throttled_otp", details);
    }
    return OTPStepOutcome::MustWait;
  }
  const std::string_view secret =
      user.OTPEnabled ? std::string_view(user.OTPSecret) : pendingSecret;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // With 30-second steps, second 1000 lies in step 33. If 33 was the last accepted step, its code
  // is refused below, while a code for step 34 passes.
  const std::optional<std::int64_t> step =
      secret.empty() ? std::nullopt : security::MatchTotpStep(secret, TrimSpace(code), now);
  // A step at or before the last accepted one is a replay (RFC 6238 section 5.2).
  bool fresh = step && *step > user.OTPLastAcceptedStep;
  if (fresh && user.OTPEnabled) {
    // The comparison above uses this request's copy of the user, which may be out of date when two
    // requests carry the same code. The database's answer therefore decides, and false turns the
    // code into an incorrect one.
    auto marked = db_.MarkOTPStepAsUsed(user.Id, *step);
    if (!marked) {
      return Fail(marked.error());
    }
    fresh = *marked;
  }
  if (!fresh) {
    if (signIn) {
      metrics::Std().signIns.With({"otp", "failure"}).Inc();
      log::LogAudit("auth_failed_otp", details);
    }
    return OTPStepOutcome::IncorrectCode;
  }
  // Set before SaveUser, so the user handed over for saving already carries the step of the
  // enrolling code.
  user.OTPLastAcceptedStep = *step;
  if (!user.OTPEnabled) {
    user.OTPSecret = std::string(pendingSecret);
    user.OTPEnabled = true;
    if (auto saved = db_.SaveUser(user); !saved) {
      return Fail(saved.error());
    }
  }
  if (auto reset = throttle_.Succeeded(*attempt, {key}, {}); !reset) {
    return Fail(reset.error());
  }
  return OTPStepOutcome::Accepted;
}

}  // namespace quillora::core
