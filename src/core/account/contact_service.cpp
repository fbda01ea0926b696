/*
 * Changes a user's e-mail address and phone number and proves possession of each with a one-time
 * code. A send call stores the code, encrypted and with its issue time, in the user record before
 * handing it to the sender; the matching verify call decrypts it, compares it, and on success
 * marks the contact verified and clears both fields. The operations change the caller's user
 * object in place and then save it, so after a failed save that object already holds the unsaved
 * values. Phone entries are also counted through the database's sign-in throttle, under a key of
 * their own.
 */
#include "core/account/contact_service.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "core/senders/email_sender.hpp"
#include "core/senders/sms_sender.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "security/sanitizer.hpp"

namespace quillora::core {
namespace {

constexpr std::size_t kEmailCodeLength = 32;
// Typed by hand and therefore short: six digits allow only 1,000,000 values, so VerifyPhone limits
// the entries per code.
constexpr std::size_t kPhoneCodeLength = 6;

// Called as the last step of an operation, once its save or send has succeeded, so a failed
// operation leaves no record of success.
void Audit(std::string_view event, const data::User& user, std::string_view loggedInUser) {
  log::LogAudit(event, {{"userId", static_cast<std::int64_t>(user.Id)},
                        {"loggedInUser", std::string(loggedInUser)}});
}

// Wrong entries of a user's phone code are counted under this throttle key; counts from before
// the code's issue time start again.
std::string PhoneCodeThrottleKey(data::Id userId) {
  return "phone-code:" + std::to_string(userId);
}

// A missing issue time counts as expired. The end is inclusive: with a lifetime of 300 seconds, a
// code issued at 12:00:00 is still good at 12:05:00 and expired just after it.
bool Expired(const std::optional<TimePoint>& issuedAt, std::chrono::seconds lifetime,
             TimePoint now) {
  return !issuedAt || *issuedAt + lifetime < now;
}

}  // namespace

// With an interval of 60 seconds, a call 45 seconds after the issue gets 15. At 59.5 seconds the
// remaining half second becomes 0, so a new message may go, and a negative rest after the interval
// is 0 as well.
long long ResendWaitSeconds(TimePoint issuedAt, TimePoint now, std::chrono::seconds interval) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(issuedAt + interval - now);
  return left.count() > 0 ? left.count() : 0;
}

// Apart from `baseUrl`, which is moved in, the service keeps references to its arguments, so those
// objects must outlive it.
ContactService::ContactService(data::Database& db, const Clock& clock, const Random& random,
                               EmailSender& emailSender, SMSSender& smsSender,
                               const security::InputSanitizer& sanitizer, std::string baseUrl)
    : db_(db),
      clock_(clock),
      random_(random),
      emailSender_(emailSender),
      smsSender_(smsSender),
      sanitizer_(sanitizer),
      baseUrl_(std::move(baseUrl)),
      emailValidator_(db) {}

Result<bool> ContactService::UpdateEmail(data::User& user, const ValidateEmailInput& input,
                                         std::string_view loggedInUser) const {
  ValidateEmailInput checked = input;
  // The subject comes from the loaded user, not from the caller's input, because the validator
  // uses it to tell the user's own address from one held by somebody else.
  checked.Subject = user.Subject;
  if (auto valid = emailValidator_.ValidateEmailUpdate(checked); !valid) {
    return Fail(std::move(valid).error());
  }
  // Submitting the stored address again must not cost the user the verified state or a pending
  // link, so nothing is saved or audited.
  if (input.Email == user.Email) {
    return false;
  }
  user.Email = sanitizer_.Sanitize(input.Email);
  // The flag and the pending code belong to the old address: a link mailed there must not verify
  // the new one.
  user.EmailVerified = false;
  user.EmailVerificationCodeEncrypted.clear();
  user.EmailVerificationCodeIssuedAt.reset();
  if (auto saved = db_.SaveUser(user); !saved) {
    return Fail(std::move(saved).error());
  }
  Audit("updated_user_email", user, loggedInUser);
  return true;
}

Result<EmailVerificationResult> ContactService::SendEmailVerification(
    const data::Settings& settings, data::User& user, const RenderVerificationEmail& render) const {
  if (!settings.SMTPEnabled) {
    return Fail("SMTP is not enabled");
  }
  if (user.Email.empty()) {
    return Fail("unable to send the email verification: the user has no email address");
  }
  EmailVerificationResult result;
  const TimePoint now = clock_.Now();
  // UpdateEmail and VerifyEmail clear both fields, so a changed address can get its link at once.
  // Otherwise a call 20 seconds after the last issue is answered with TooManyRequests and a wait
  // of 40, and the earlier link stays valid.
  if (!user.EmailVerificationCodeEncrypted.empty() && user.EmailVerificationCodeIssuedAt) {
    if (const long long wait =
            ResendWaitSeconds(*user.EmailVerificationCodeIssuedAt, now, kEmailResendInterval);
        wait > 0) {
      result.TooManyRequests = true;
      result.WaitInSeconds = wait;
      return result;
    }
  }
  if (user.EmailVerified) {
    result.EmailVerified = true;
    return result;
  }

  const std::string code = security::GenerateSecureRandomString(random_, kEmailCodeLength);
  // An empty string is how a failed random source shows here; going on would store and mail a link
  // without a code.
  if (code.empty()) {
    return Fail("unable to generate an email verification code: the random source failed");
  }
  auto encrypted = security::EncryptText(code, settings.AESEncryptionKey);
  if (!encrypted) {
    return Fail("unable to encrypt the email verification code: " + encrypted.error().Message());
  }
  // Overwrites any earlier code, so only the newest link verifies. The save comes before the mail
  // so that a link that arrives finds its code stored; the resend wait therefore also runs when
  // rendering or sending fails.
  user.EmailVerificationCodeEncrypted = std::move(*encrypted);
  user.EmailVerificationCodeIssuedAt = now;
  if (auto saved = db_.SaveUser(user); !saved) {
    return Fail(std::move(saved).error());
  }

  const std::string link = baseUrl_ + "/account/email-verify?code=" + code;
  auto body = render(user.GetFullName(), link);
  if (!body) {
    return Fail(std::move(body).error());
  }
  if (auto sent = emailSender_.SendEmail(settings, {user.Email, "Email verification", *body});
      !sent) {
    return Fail("unable to send the email verification: " + sent.error().Message());
  }
  result.EmailVerificationSent = true;
  result.EmailDestination = user.Email;
  return result;
}

Result<bool> ContactService::VerifyEmail(const data::Settings& settings, data::User& user,
                                         std::string_view code,
                                         std::string_view loggedInUser) const {
  if (code.empty()) {
    return Fail("expecting code to verify the email, but it's empty");
  }
  // A link that was used already (or whose address changed since) finds no code: it is as
  // invalid as a wrong one.
  if (user.EmailVerificationCodeEncrypted.empty()) {
    return false;
  }
  auto stored =
      security::DecryptText(user.EmailVerificationCodeEncrypted, settings.AESEncryptionKey);
  if (!stored) {
    return Fail("unable to decrypt email verification code: " + stored.error().Message());
  }
  // A wrong or expired code changes nothing in the record, so a mistyped link does not spoil the
  // right one.
  if (!security::ConstantTimeEquals(code, *stored) ||
      Expired(user.EmailVerificationCodeIssuedAt, kEmailCodeLifetime, clock_.Now())) {
    return false;
  }
  user.EmailVerified = true;
  // Clearing the code makes the link work once; a second visit ends at the empty check above.
  user.EmailVerificationCodeEncrypted.clear();
  user.EmailVerificationCodeIssuedAt.reset();
  if (auto saved = db_.SaveUser(user); !saved) {
    return Fail(std::move(saved).error());
  }
  Audit("verified_email", user, loggedInUser);
  return true;
}

Status ContactService::UpdatePhone(data::User& user, const ValidatePhoneInput& input,
                                   std::string_view loggedInUser) const {
  if (auto valid = phoneValidator_.ValidatePhone(input); !valid) {
    return valid;
  }
  // Trimming the joined text turns two empty fields into an empty number instead of a single
  // space, and drops the leading space when only the country part is empty.
  const std::string phone(TrimSpace(input.PhoneNumberCountry + " " + input.PhoneNumber));
  if (phone != user.PhoneNumber) {
    // A code sent to the old number must not verify the new one; the issue time stays, so the
    // resend wait still holds.
    user.PhoneNumberVerificationCodeEncrypted.clear();
  }
  user.PhoneNumber = phone;
  // Applies to an unchanged number too: saving the same phone again requires a new proof, but a
  // code already pending for it can still be entered.
  user.PhoneNumberVerified = false;
  if (auto saved = db_.SaveUser(user); !saved) {
    return saved;
  }
  Audit("updated_user_phone", user, loggedInUser);
  return {};
}

Result<PhoneVerificationResult> ContactService::SendPhoneVerification(
    const data::Settings& settings, data::User& user, std::string_view loggedInUser) const {
  if (settings.SMSProvider.empty()) {
    return Fail("SMS is not enabled");
  }
  if (user.PhoneNumber.empty()) {
    return Fail("unable to send the phone verification: the user has no phone number");
  }
  PhoneVerificationResult result;
  const TimePoint now = clock_.Now();
  // The issue time alone decides: it outlives a code withdrawn by a number change or by too many
  // wrong entries.
  if (user.PhoneNumberVerificationCodeIssuedAt) {
    if (const long long wait =
            ResendWaitSeconds(*user.PhoneNumberVerificationCodeIssuedAt, now, kPhoneResendInterval);
        wait > 0) {
      result.TooManyRequests = true;
      result.WaitInSeconds = wait;
      return result;
    }
  }
  // Checked after the wait, so a call within the interval is told to wait whatever the verified
  // flag says.
  if (user.PhoneNumberVerified) {
    result.PhoneVerified = true;
    return result;
  }

  const std::string code = security::GenerateRandomNumbers(random_, kPhoneCodeLength);
  if (code.empty()) {
    return Fail("unable to generate a phone verification code: the random source failed");
  }
  auto encrypted = security::EncryptText(code, settings.AESEncryptionKey);
  if (!encrypted) {
    return Fail("unable to encrypt the phone verification code: " + encrypted.error().Message());
  }
  // Stored before the SMS goes out, so the code can be entered as soon as it arrives. From here
  // the 90-second wait runs, even if the sender then fails.
  user.PhoneNumberVerificationCodeEncrypted = std::move(*encrypted);
  user.PhoneNumberVerificationCodeIssuedAt = now;
  if (auto saved = db_.SaveUser(user); !saved) {
    return Fail(std::move(saved).error());
  }
  if (auto sent =
          smsSender_.SendSMS(settings, {user.PhoneNumber, "Your verification code is " + code});
      !sent) {
    return Fail("unable to send the phone verification: " + sent.error().Message());
  }
  Audit("sent_phone_verification_message", user, loggedInUser);
  result.PhoneVerificationSent = true;
  return result;
}

// Tells the states apart by what the other methods leave behind: VerifyPhone clears code and issue
// time on success, while a withdrawal clears the code alone. Expiry is not looked at, so an
// expired code is still Pending until it is entered.
Result<PhoneCodeState> ContactService::GetPhoneCodeState(const data::User& user) const {
  if (user.PhoneNumberVerified) {
    return Fail("trying to access phone verification page but phone is already verified");
  }
  if (!user.PhoneNumberVerificationCodeIssuedAt) {
    return Fail(
        "trying to access phone verification page but phone verification info is not "
        "present");
  }
  return user.PhoneNumberVerificationCodeEncrypted.empty() ? PhoneCodeState::Withdrawn
                                                           : PhoneCodeState::Pending;
}

Result<bool> ContactService::VerifyPhone(const data::Settings& settings, data::User& user,
                                         std::string_view code,
                                         std::string_view loggedInUser) const {
  // Without a pending code there is nothing to guess, so the entry is not counted. The issue time
  // is also needed below as the start of the counting period.
  if (user.PhoneNumberVerificationCodeEncrypted.empty() ||
      !user.PhoneNumberVerificationCodeIssuedAt) {
    return false;
  }
  // Counted before the comparison, so that concurrent guesses are all counted and no more than
  // kPhoneCodeMaxFailures entries are ever compared with one code.
  const TimePoint now = clock_.Now();
  const std::string key = PhoneCodeThrottleKey(user.Id);
  if (auto counted = db_.CountSignInFailure(key, now, *user.PhoneNumberVerificationCodeIssuedAt);
      !counted) {
    return Fail(std::move(counted).error());
  }
  auto throttle = db_.GetSignInThrottle(key);
  if (!throttle) {
    return Fail(std::move(throttle).error());
  }
  // The count read back includes this entry; when no record is found, this entry is taken as the
  // first.
  const std::int64_t entries = *throttle ? (*throttle)->Failures : 1;

  bool right = false;
  // The fifth entry is still compared, so a right code succeeds there. A sixth can come from a
  // request that loaded the user before the withdrawal; it is refused without decrypting the code.
  if (entries <= kPhoneCodeMaxFailures) {
    auto stored =
        security::DecryptText(user.PhoneNumberVerificationCodeEncrypted, settings.AESEncryptionKey);
    if (!stored) {
      return Fail("unable to decrypt phone verification code: " + stored.error().Message());
    }
    right = security::ConstantTimeEquals(code, *stored) &&
            !Expired(user.PhoneNumberVerificationCodeIssuedAt, kPhoneCodeLifetime, now);
  }
  if (!right) {
    // Wrong entries 1 to 4 keep the code for another try, and the fifth clears it. A right code
    // entered too late counts as wrong here.
    if (entries >= kPhoneCodeMaxFailures) {
      // The user asks for a new code; the issue time stays, so the resend wait applies.
      user.PhoneNumberVerificationCodeEncrypted.clear();
      if (auto saved = db_.SaveUser(user); !saved) {
        return Fail(std::move(saved).error());
      }
    }
    return false;
  }
  user.PhoneNumberVerified = true;
  user.PhoneNumberVerificationCodeEncrypted.clear();
  user.PhoneNumberVerificationCodeIssuedAt.reset();
  if (auto saved = db_.SaveUser(user); !saved) {
    return Fail(std::move(saved).error());
  }
  // The count goes only after the verified state is saved, so a failed save does not give the user
  // fresh tries.
  if (auto reset = db_.DeleteSignInThrottle(key); !reset) {
    return Fail(std::move(reset).error());
  }
  Audit("verified_phone", user, loggedInUser);
  return true;
}

}  // namespace quillora::core
