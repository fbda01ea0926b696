// The account area's e-mail address and phone number: their changes, and the proof of possession
// of each (a link with a one-time code by e-mail, a six-digit code by SMS).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/account/email_validator.hpp"
#include "core/account/phone_validator.hpp"

namespace quillora::data {
class Database;
struct Settings;
struct User;
}  // namespace quillora::data
namespace quillora::security {
class InputSanitizer;
}

namespace quillora::core {

class EmailSender;
class SMSSender;

// The answer of the e-mail send-verification call (member names as the page script reads them).
struct EmailVerificationResult {
  bool EmailVerified = false;
  bool EmailVerificationSent = false;
  std::string EmailDestination;
  bool TooManyRequests = false;
  long long WaitInSeconds = 0;
};

// The answer of the phone send-verification call.
struct PhoneVerificationResult {
  bool PhoneVerified = false;
  bool PhoneVerificationSent = false;
  bool TooManyRequests = false;
  long long WaitInSeconds = 0;
};

// Where a user's phone code stands when the code page is opened.
enum class PhoneCodeState {
  Pending,    // a code waits to be entered
  Withdrawn,  // the code was withdrawn (number changed, too many wrong entries): ask again
};

inline constexpr std::chrono::seconds kEmailCodeLifetime{300};
inline constexpr std::chrono::seconds kEmailResendInterval{60};
inline constexpr std::chrono::seconds kPhoneCodeLifetime{120};
inline constexpr std::chrono::seconds kPhoneResendInterval{90};
// Wrong entries of one phone code after which it is withdrawn.
inline constexpr int kPhoneCodeMaxFailures = 5;

inline constexpr std::string_view kPhoneCodeInvalidMessage =
    "The verification code provided is either invalid or has expired. To proceed, kindly request a "
    "new verification code and try again.";

// Renders the verification e-mail's HTML for the user's full name and the link.
using RenderVerificationEmail =
    std::function<Result<std::string>(const std::string& name, const std::string& link)>;

// Every operation takes the user as loaded for the request and the subject of whoever is signed
// in (for the audit records), so that it needs no request.
class ContactService {
 public:
  // `baseUrl`: the base of the verification link, without a trailing slash.
  ContactService(data::Database& db, const Clock& clock, const Random& random,
                 EmailSender& emailSender, SMSSender& smsSender,
                 const security::InputSanitizer& sanitizer, std::string baseUrl);

  // Checks the address (trimmed and lower-cased by the caller) and, when it differs from the
  // stored one, stores it unverified without a pending code. True when it changed. A refusal is
  // a ValidationError.
  Result<bool> UpdateEmail(data::User& user, const ValidateEmailInput& input,
                           std::string_view loggedInUser) const;

  // Sends a new verification link unless one was sent less than a minute ago or the address is
  // verified. Refused before any code is stored when SMTP is off or there is no address.
  Result<EmailVerificationResult> SendEmailVerification(
      const data::Settings& settings, data::User& user,
      const RenderVerificationEmail& render) const;

  // True when `code` is the pending code and it has not expired (the address is then verified);
  // false for a wrong, used or expired code. An empty code or a stored code that cannot be
  // decrypted is an error.
  Result<bool> VerifyEmail(const data::Settings& settings, data::User& user, std::string_view code,
                           std::string_view loggedInUser) const;

  // Checks and stores the phone ("<code> <number>", or empty), always unverified afterwards. A
  // changed number withdraws a pending code but keeps its issue time, so the resend wait holds.
  Status UpdatePhone(data::User& user, const ValidatePhoneInput& input,
                     std::string_view loggedInUser) const;

  // Sends a new six-digit code unless one was issued less than 90 seconds ago or the phone is
  // verified. Refused before any code is stored when no SMS provider is set or there is no number.
  Result<PhoneVerificationResult> SendPhoneVerification(const data::Settings& settings,
                                                        data::User& user,
                                                        std::string_view loggedInUser) const;

  // Whether the code page may be shown; an error when the phone is verified or no code was ever
  // issued.
  Result<PhoneCodeState> GetPhoneCodeState(const data::User& user) const;

  // True when `code` is the pending code and it has not expired (the phone is then verified).
  // Every entry is counted first; the fifth wrong one withdraws the code.
  Result<bool> VerifyPhone(const data::Settings& settings, data::User& user, std::string_view code,
                           std::string_view loggedInUser) const;

 private:
  data::Database& db_;
  const Clock& clock_;
  const Random& random_;
  EmailSender& emailSender_;
  SMSSender& smsSender_;
  const security::InputSanitizer& sanitizer_;
  std::string baseUrl_;
  EmailValidator emailValidator_;
  PhoneValidator phoneValidator_;
};

// The wait left of a resend interval that began at `issuedAt`, in whole seconds (fractions
// dropped); zero when another message may go.
long long ResendWaitSeconds(TimePoint issuedAt, TimePoint now, std::chrono::seconds interval);

}  // namespace quillora::core
