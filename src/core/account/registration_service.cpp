/*
 * Turns a registration form into an account, either at once or after a link sent by e-mail has
 * been opened. Which way is taken depends on the settings; with verification, the address and
 * password hash wait in a pre-registration until the link's code comes back. Both ways create the
 * user through the same creator and differ in whether the address counts as verified. The plain
 * password is needed only until it is hashed, so activation does not ask for it again.
 */
#include "core/account/registration_service.hpp"

#include <optional>
#include <utility>

#include "common/percent_encoding.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "core/account/account_codes.hpp"
#include "core/account/email_validator.hpp"
#include "core/account/password_validator.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kRegistrationClosed =
    "trying to access self registration page but self registration is not enabled in settings";
constexpr std::string_view kAlreadyRegistered =
    "Apologies, but this email address is already registered.";

// Returns the bare error rather than a Status, so that it converts both to Status and to the
// Result that Register returns.
tl::unexpected<Error> Refuse(std::string_view description) {
  return FailValidation("", std::string(description));
}

// The empty confirmation has its own test only for a clearer text; the comparison below would
// refuse it as well. The policy comes last, once both entries are known to agree.
Status CheckPasswords(const data::Settings& settings, const RegisterInput& input) {
  if (input.Password.empty()) {
    return Refuse("Password is required.");
  }
  if (input.PasswordConfirmation.empty()) {
    return Refuse("Password confirmation is required.");
  }
  if (input.Password != input.PasswordConfirmation) {
    return Refuse("The password confirmation does not match the password.");
  }
  return PasswordValidator::ValidatePassword(settings.PasswordPolicy, input.Password);
}

// Takes the hash, not the password, since activation has nothing else to pass on.
CreateUserInput NewAccount(const std::string& email, bool emailVerified,
                           const std::string& passwordHash) {
  CreateUserInput input;
  input.Email = email;
  input.EmailVerified = emailVerified;
  input.PasswordHash = passwordHash;
  return input;
}

Result<std::string> HashPassword(const std::string& password) {
  auto hash = security::HashPassword(password);
  if (!hash) {
    return Fail(hash.error().Wrap("unable to hash the password"));
  }
  return std::move(*hash);
}

}  // namespace

// The references are kept and must outlive the service. Paths starting with a slash are appended
// to baseUrl, so it is expected without one at its end.
RegistrationService::RegistrationService(data::Database& db, UserCreator& userCreator,
                                         const Clock& clock, const Random& random,
                                         std::string baseUrl)
    : db_(db),
      userCreator_(userCreator),
      clock_(clock),
      random_(random),
      baseUrl_(std::move(baseUrl)) {}

Status RegistrationService::CheckSelfRegistrationEnabled(const data::Settings& settings) {
  if (!settings.SelfRegistrationEnabled) {
    return Fail(std::string(kRegistrationClosed));
  }
  return {};
}

Result<RegisterOutcome> RegistrationService::Register(const data::Settings& settings,
                                                      const RegisterInput& input,
                                                      TemplatedEmailSender& mail) {
  QUILLORA_CHECK(CheckSelfRegistrationEnabled(settings));
  // Normalised before the lookups and before storing, so that capitals or blanks around an address
  // do not make it look like a different one.
  const std::string email = LowerAscii(TrimSpace(input.Email));
  if (email.empty()) {
    return Refuse("Email is required.");
  }
  QUILLORA_CHECK(EmailValidator::ValidateEmailAddress(email));

  QUILLORA_TRY(const auto user, db_.GetUserByEmail(email));
  QUILLORA_TRY(std::optional<data::PreRegistration> pending, db_.GetPreRegistrationByEmail(email));
  // One reading serves both the expiry test and the new issue time.
  const TimePoint now = clock_.Now();
  // An activation link that can no longer work does not hold the address: an unopened or
  // undelivered e-mail would otherwise block it for good.
  const bool pendingIsLive =
      pending && !CodeHasExpired(pending->VerificationCodeIssuedAt, kActivationCodeLifetime, now);
  // A link issued at 12:00:00 makes a second attempt at 12:03:00 fail here, while one at 12:06:00
  // goes on and replaces or removes the old row.
  if (user || pendingIsLive) {
    return Refuse(kAlreadyRegistered);
  }
  QUILLORA_CHECK(CheckPasswords(settings, input));
  QUILLORA_TRY(const std::string passwordHash, HashPassword(input.Password));

  // Both settings are needed: without SMTP no activation link could arrive, so the account is then
  // created at once, even if verification is required.
  if (settings.SMTPEnabled && settings.SelfRegistrationRequiresEmailVerification) {
    QUILLORA_TRY(const IssuedCode code,
                 IssueCode(random_, kAccountCodeLength, settings.AESEncryptionKey));
    // A stale pre-registration is replaced in its own row.
    data::PreRegistration preRegistration = pending.value_or(data::PreRegistration{});
    // Everything that matters of an old row is overwritten, so its link stops working and its
    // password hash is gone; the row's identity stays.
    preRegistration.Email = email;
    preRegistration.PasswordHash = passwordHash;
    preRegistration.VerificationCodeEncrypted = code.Encrypted;
    preRegistration.VerificationCodeIssuedAt = now;
    // Stored before sending, so that the link finds its row. If the mail fails, the error is
    // returned but the row stays and holds the address until its lifetime ends.
    QUILLORA_CHECK(db_.SavePreRegistration(preRegistration));
    log::LogAudit("created_pre_registration", {{"email", email}});

    const TemplatedEmail activation{
        .To = email,
        .Subject = "Activate your account",
        .Page = "/emails/email_register_activate.html",
        .Data = {{"link", baseUrl_ + "/account/activate?email=" + QueryEscape(email) +
                              "&code=" + code.Code}},
    };
    QUILLORA_CHECK(mail.Send(activation));
    return RegisterOutcome{RegisterOutcome::Next::ActivationSent, email};
  }

  // Only an expired row gets here, since a live one was refused above. It goes so that no
  // pre-registration is left beside the new user.
  if (pending) {
    QUILLORA_CHECK(db_.DeletePreRegistration(pending->Id));
  }
  // Marked unverified, because nothing on this path shows that the visitor can read mail sent to
  // the address.
  QUILLORA_TRY(const data::User created,
               userCreator_.CreateUser(NewAccount(email, false, passwordHash)));
  log::LogAudit("created_user", {{"email", created.Email}});
  if (settings.SMTPEnabled) {
    const TemplatedEmail welcome{
        .To = created.Email,
        .Subject = "Welcome!",
        .Page = "/emails/email_register_confirmation.html",
        .Data = {{"link", baseUrl_ + "/account/profile"}},
    };
    // The account is already stored: a failed welcome mail is reported as an error but does not
    // undo it.
    QUILLORA_CHECK(mail.Send(welcome));
  }
  return RegisterOutcome{RegisterOutcome::Next::SignIn, created.Email};
}

Result<bool> RegistrationService::Activate(const data::Settings& settings, const std::string& email,
                                           const std::string& code) {
  if (email.empty()) {
    return Fail("expecting email but it was empty");
  }
  if (code.empty()) {
    return Fail("expecting code but it was empty");
  }
  // Looked up as given, which works because the link carries the normalised address that Register
  // stored.
  QUILLORA_TRY(const auto pending, db_.GetPreRegistrationByEmail(email));
  if (!pending) {
    return Fail("could not find pre registration");
  }
  auto stored =
      security::DecryptText(pending->VerificationCodeEncrypted, settings.AESEncryptionKey);
  if (!stored) {
    return Fail(stored.error().Wrap("unable to decrypt verification code"));
  }
  // Tested before the lifetime, so that only someone with the right code can cause an expired row
  // to be deleted.
  if (!security::ConstantTimeEquals(*stored, code)) {
    return Fail("email " + email + " is trying to activate the account with the wrong code");
  }
  if (CodeHasExpired(pending->VerificationCodeIssuedAt, kActivationCodeLifetime, clock_.Now())) {
    QUILLORA_CHECK(db_.DeletePreRegistration(pending->Id));
    return true;
  }

  // Verified, because the code was sent to this address alone. Address and hash come from the
  // stored row, not from the request.
  QUILLORA_TRY(const data::User created,
               userCreator_.CreateUser(NewAccount(pending->Email, true, pending->PasswordHash)));
  log::LogAudit("created_user", {{"email", created.Email}});
  // Removed only after the user exists: if creation fails, the row remains and the link can be
  // tried again within its lifetime.
  QUILLORA_CHECK(db_.DeletePreRegistration(pending->Id));
  log::LogAudit("activated_account", {{"email", created.Email}});
  return false;
}

}  // namespace quillora::core
