// The account's two-step verification page: enrolling an authenticator app outside sign-in and
// removing it, both behind the current password.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "core/otp/otp_secret_generator.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

class OTPVerifier;

inline constexpr std::string_view kOTPPasswordWrongMessage =
    "Authentication failed. Check your password and try again.";

class OTPEnrolmentService {
 public:
  // All three must outlive the service.
  OTPEnrolmentService(data::Database& db, const OTPSecretGenerator& generator,
                      const OTPVerifier& verifier)
      : db_(db), generator_(generator), verifier_(verifier) {}

  // A new secret and its QR image for a user who has not enrolled, as the sign-in enrolment
  // makes them; the caller holds them (the HTTP session) until the first code proves them.
  Result<OTPSecret> NewPendingSecret(const data::User& user, const data::Settings& settings) const;

  // Refuses, as a ValidationError without a code, the first of: a wrong password, an empty code
  // ("OTP code is required."), a code that must wait on the user's throttle, a code that does
  // not match `pendingSecret` or none pending (the sign-in step's incorrect-code message). Each
  // code is accepted once, as at sign-in. On success the secret is stored, the one-time
  // password is on and "enrolled_otp" is written.
  Status EnrolOTP(data::User& user, std::string_view password, std::string_view pendingSecret,
                  std::string_view code, std::string_view loggedInUser) const;

  // With the right password, forgets the secret and turns the one-time password off; a wrong
  // one is refused with kOTPPasswordWrongMessage.
  Status RemoveOTP(data::User& user, std::string_view password) const;

 private:
  data::Database& db_;
  const OTPSecretGenerator& generator_;
  const OTPVerifier& verifier_;
};

}  // namespace quillora::core
