/*
 * Sends one-time codes by e-mail and accepts them back as leave to set a password. Both senders
 * work in the same order: make a code, save its encrypted form and issue time on the user, then
 * mail the plain code inside a link. Opening the link and posting the new password load the user
 * through one helper and judge the code with one predicate, so both steps apply the same rule. The
 * user record is the shared state and holds a single code, so a newer link replaces an older one.
 */
#include "core/account/password_reset_service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/percent_encoding.hpp"
#include "common/try.hpp"
#include "core/account/account_codes.hpp"
#include "core/account/password_validator.hpp"
#include "data/database.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

// The user a reset link names, with the stored code decrypted.
struct LinkUser {
  // The whole record, since ResetPassword changes this copy and saves it back.
  data::User user;
  std::string storedCode;
};

// `period` ends the texts of the link as opened ("...but it's empty.") and not those of the
// form's post.
Result<LinkUser> LoadLinkUser(data::Database& db, const data::Settings& settings,
                              const std::string& email, const std::string& code,
                              std::string_view period) {
  if (code.empty()) {
    return Fail("expecting code to reset the password, but it's empty" + std::string(period));
  }
  if (email.empty()) {
    return Fail("expecting email to reset the password, but it's empty" + std::string(period));
  }
  // A failed lookup leaves through the macro; an empty result means that the lookup worked but
  // found nobody.
  QUILLORA_TRY(auto user, db.GetUserByEmail(email));
  if (!user) {
    return Fail("user with email " + email + " does not exist");
  }
  // The key must be the one the code was issued under: after a change of AESEncryptionKey, links
  // already sent stop working.
  auto stored = security::DecryptText(user->ForgotPasswordCodeEncrypted, settings.AESEncryptionKey);
  if (!stored) {
    return Fail(stored.error().Wrap("unable to decrypt forgot password code"));
  }
  return LinkUser{std::move(*user), std::move(*stored)};
}

// LoadLinkUser has refused an empty code by now, so an empty stored text cannot match what the
// link carries.
bool LinkIsValid(const LinkUser& link, const std::string& code, TimePoint now) {
  // Both checks always run, so that the answer takes as long for a wrong code as for an
  // expired one.
  const bool matches = security::ConstantTimeEquals(link.storedCode, code);
  // With a lifetime of 300 seconds, a code issued at 12:00:00 still works at 12:04:00 and no
  // longer at 12:06:00.
  const bool expired =
      CodeHasExpired(link.user.ForgotPasswordCodeIssuedAt, kPasswordResetCodeLifetime, now);
  return matches && !expired;
}

}  // namespace

// The database, clock and random source are kept as references and must outlive the service. The
// links append paths that begin with a slash, so baseUrl is expected without one at its end.
PasswordResetService::PasswordResetService(data::Database& db, const Clock& clock,
                                           const Random& random, std::string baseUrl)
    : db_(db), clock_(clock), random_(random), baseUrl_(std::move(baseUrl)) {}

Status PasswordResetService::RequestPasswordReset(const data::Settings& settings,
                                                  const std::string& typed,
                                                  TemplatedEmailSender& mail) {
  // Registration stores addresses in lower case, so the typed one is lowered to find them.
  const std::string email = LowerAscii(typed);
  if (email.empty() || std::count(email.begin(), email.end(), '@') != 1) {
    return FailValidation("", "Please enter a valid email address.");
  }
  // Without SMTP no link can go out to anyone: every address gets the same answer, decided
  // before the lookup so that nothing tells known addresses from unknown ones.
  if (!settings.SMTPEnabled) {
    return {};
  }
  QUILLORA_TRY(auto user, db_.GetUserByEmail(email));
  if (!user) {
    return {};
  }
  const TimePoint now = clock_.Now();
  // The issue time is the only record of the last link. One sent by SendSetPasswordLink therefore
  // counts too, while a completed reset clears the time and lifts the wait.
  if (user->ForgotPasswordCodeIssuedAt) {
    // The cast drops fractions: a link sent 30.4 seconds ago leaves 59.6, shown as 59. With less
    // than one second left the result is 0 and the request goes through, so nobody is told to wait
    // 0 seconds.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
        *user->ForgotPasswordCodeIssuedAt + kPasswordResetResendThrottle - now);
    if (wait.count() >= 1) {
      return FailValidation("",
                            "A request to send a password reset link was made recently. Please "
                            "wait for " +
                                std::to_string(wait.count()) +
                                " seconds before requesting another one");
    }
  }
  QUILLORA_TRY(const IssuedCode code,
               IssueCode(random_, kAccountCodeLength, settings.AESEncryptionKey));
  user->ForgotPasswordCodeEncrypted = code.Encrypted;
  user->ForgotPasswordCodeIssuedAt = now;
  // Saved before the mail goes out, so that no link arrives whose code is not stored. If sending
  // then fails, the code and its time remain and the throttle runs as after a sent link.
  QUILLORA_CHECK(db_.SaveUser(*user));

  const TemplatedEmail reset{
      .To = user->Email,
      .Subject = "Password reset",
      .Page = "/emails/email_forgot_password.html",
      .Data = {{"name", user->GetFullName()},
               {"link", baseUrl_ + "/reset-password?email=" + QueryEscape(user->Email) +
                            "&code=" + code.Code}},
  };
  return mail.Send(reset);
}

// Applies neither the throttle nor the SMTP switch, which are left to the caller. The caller's
// user object is changed in place and holds the new code and time afterwards.
Status PasswordResetService::SendSetPasswordLink(const data::Settings& settings, data::User& user,
                                                 TemplatedEmailSender& mail) {
  QUILLORA_TRY(const IssuedCode code,
               IssueCode(random_, kAccountCodeLength, settings.AESEncryptionKey));
  user.ForgotPasswordCodeEncrypted = code.Encrypted;
  user.ForgotPasswordCodeIssuedAt = clock_.Now();
  QUILLORA_CHECK(db_.SaveUser(user));
  const std::string name = user.GetFullName();
  const TemplatedEmail setPassword{
      .To = user.Email,
      .Subject = settings.AppName + " - create a password for your new account",
      .Page = "/emails/email_newuser_set_password.html",
      .Data = {{"name", name.empty() ? user.Email : name},
               {"link", baseUrl_ + "/reset-password?email=" + QueryEscape(user.Email) +
                            "&code=" + QueryEscape(code.Code)}},
  };
  return mail.Send(setPassword);
}

Result<bool> PasswordResetService::CheckResetLink(const data::Settings& settings,
                                                  const std::string& email,
                                                  const std::string& code) {
  QUILLORA_TRY(const LinkUser link, LoadLinkUser(db_, settings, email, code, "."));
  // Only reads: opening a link, even repeatedly, does not use it up.
  return !LinkIsValid(link, code, clock_.Now());
}

Status PasswordResetService::ResetPassword(const data::Settings& settings,
                                           const ResetPasswordInput& input) {
  if (input.Password.empty()) {
    return FailValidation("", "Password is required.");
  }
  if (input.Password != input.PasswordConfirmation) {
    return FailValidation("", "The password confirmation does not match the password.");
  }
  // The form is settled before the link is looked at, so a mistyped or weak password leaves the
  // code usable for another try.
  QUILLORA_CHECK(PasswordValidator::ValidatePassword(settings.PasswordPolicy, input.Password));

  QUILLORA_TRY(LinkUser link, LoadLinkUser(db_, settings, input.Email, input.Code, ""));
  // Checked again although the page checked it on opening, since time passes in between: a link
  // opened after 290 seconds and posted after 310 is refused.
  if (!LinkIsValid(link, input.Code, clock_.Now())) {
    return Fail("invalid forgot password code");
  }
  // Hashed only once the link has passed, so a bad link costs no hash.
  auto hash = security::HashPassword(input.Password);
  if (!hash) {
    return Fail(hash.error().Wrap("unable to hash the password"));
  }
  link.user.PasswordHash = std::move(*hash);
  // The cleared code travels in the same save as the new hash, so there is no separate write after
  // which the password is new and the old link still works.
  link.user.ForgotPasswordCodeEncrypted.clear();
  link.user.ForgotPasswordCodeIssuedAt.reset();
  return db_.SaveUser(link.user);
}

}  // namespace quillora::core
