#include "core/auth/password_step.hpp"

#include <stdexcept>

#include "common/metrics.hpp"
#include "core/auth/scopes.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

PasswordStepOutcome ShowForm(std::string message) {
  PasswordStepOutcome outcome;
  outcome.next = PasswordStepOutcome::Next::ShowForm;
  outcome.Error = std::move(message);
  return outcome;
}

}  // namespace

std::string PasswordWaitMessage(std::chrono::seconds wait) {
  return "Too many failed attempts. Please wait " + SecondsText(wait) + " before trying again.";
}

PasswordAuthenticator::PasswordAuthenticator(data::Database& db, UserSessionService& userSessions,
                                             const Clock& clock, const Random& random)
    : db_(db), userSessions_(userSessions), clock_(clock), throttle_(db, clock) {
  auto hash = security::HashPassword(security::GenerateSecureRandomString(random, 32));
  if (!hash) {
    throw std::runtime_error("unable to hash the dummy password: " + hash.error().Message());
  }
  dummyPasswordHash_ = std::move(*hash);
}

Result<PasswordStepOutcome> PasswordAuthenticator::Authenticate(AuthContext& context,
                                                                std::string_view email,
                                                                std::string_view password,
                                                                std::string_view remoteAddress,
                                                                std::string_view userAgent) {
  if (IsBlank(email)) {
    return ShowForm("Email is required.");
  }
  if (IsBlank(password)) {
    return ShowForm("Password is required.");
  }
  // Answered at once, without looking at the password: a wait blocks no worker.
  const std::vector<std::string> keys = {PasswordEmailThrottleKey(email),
                                         ClientAddressThrottleKey(remoteAddress)};
  auto attempt = throttle_.BeginAttempt(keys, kPasswordThrottlePolicy);
  if (!attempt) {
    return tl::unexpected(attempt.error());
  }
  if (attempt->wait.count() > 0) {
    metrics::Std().signInDelays.With({"password"}).Inc();
    log::LogAudit("auth_throttled_pwd", {{"email", std::string(email)}});
    return ShowForm(PasswordWaitMessage(attempt->wait));
  }

  auto user = db_.GetUserByEmail(std::string(email));
  if (!user) {
    return tl::unexpected(user.error());
  }
  // Without a user the check runs against the dummy hash, so that the answer takes as long as
  // for a real address and response times do not tell which addresses have accounts.
  const bool verified =
      security::VerifyPasswordHash(*user ? (*user)->PasswordHash : dummyPasswordHash_, password);
  if (!*user || !verified) {
    metrics::Std().signIns.With({"password", "failure"}).Inc();
    log::LogAudit("auth_failed_pwd", {{"email", std::string(email)}});
    return ShowForm("Authentication failed.");
  }
  const data::User& u = **user;
  const auto userId = static_cast<std::int64_t>(u.Id);
  metrics::Std().signIns.With({"password", "success"}).Inc();
  log::LogAudit("auth_success_pwd", {{"userId", userId}});
  // The address's count starts again; the client's keeps the failures it made for others.
  if (auto reset = throttle_.Succeeded(*attempt, {keys[0]}, {keys[1]}); !reset) {
    return tl::unexpected(reset.error());
  }
  if (!u.Enabled) {
    log::LogAudit("user_disabled", {{"userId", userId}});
    return ShowForm("Your account is disabled.");
  }

  auto client = db_.GetClientByClientIdentifier(context.ClientId);
  if (!client) {
    return tl::unexpected(client.error());
  }
  if (!*client) {
    return Fail("client not found");
  }
  auto target = GetTargetAcrLevel(context, **client);
  if (!target) {
    return tl::unexpected(target.error());
  }

  PasswordStepOutcome outcome;
  if (*target == data::AcrLevel::Level3 || (*target == data::AcrLevel::Level2 && u.OTPEnabled)) {
    context.UserId = u.Id;
    outcome.next = PasswordStepOutcome::Next::OtpStep;
    return outcome;
  }

  const std::string methods = data::String(data::AuthMethod::Pwd);
  auto session = userSessions_.startNewUserSession(u.Id, (*client)->Id, methods, *target,
                                                   remoteAddress, userAgent);
  if (!session) {
    return tl::unexpected(session.error());
  }
  context.UserId = u.Id;
  context.AcrLevel = data::String(*target);
  context.AuthMethods = methods;
  // The session's own instant: a later reading of the clock may fall in the next second, and
  // auth_time must not change when the session is reused for another authorization.
  context.AuthTime = session->AuthTime;
  context.AuthCompleted = true;
  outcome.next = PasswordStepOutcome::Next::ConsentStep;
  outcome.UserSession = std::move(*session);
  return outcome;
}

}  // namespace quillora::core
