// The password step of sign-in: checks the submitted e-mail address and password against the
// stored user and tells the handler where the browser goes next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/sign_in_throttle.hpp"
#include "core/auth/user_session_service.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

// After 5 failed attempts within 15 minutes, under the typed address (whether an account has it
// or not, so that the answer tells nothing) or the client's address, each further attempt waits
// 2, 4, 8, ... seconds, up to a minute.
inline constexpr ThrottlePolicy kPasswordThrottlePolicy{5, std::chrono::minutes(15),
                                                        std::chrono::seconds(60)};

// "Too many failed attempts. Please wait 4 seconds before trying again."
std::string PasswordWaitMessage(std::chrono::seconds wait);

struct PasswordStepOutcome {
  enum class Next {
    // Show the form again with Error under it.
    ShowForm,
    // Save the context (it now names the user) and continue with the one-time password.
    OtpStep,
    // The context is complete: link the browser to UserSession, save the context and continue
    // with consent.
    ConsentStep,
  };
  Next next = Next::ShowForm;
  std::string Error;
  std::optional<data::UserSession> UserSession;
};

class PasswordAuthenticator {
 public:
  // Hashes a throw-away password once, so that an unknown address costs the same bcrypt
  // verification as a known one.
  PasswordAuthenticator(data::Database& db, UserSessionService& userSessions, const Clock& clock,
                        const Random& random);

  // Checks the form in order (e-mail present, password present, no wait pending for the
  // address typed or the client's address, credentials, account enabled),
  // then decides by the target level whether a one-time password must follow; without one the
  // sign-in completes at the target level with the method "pwd" and a new user session. The
  // address is looked up exactly as typed. Errors are database failures, a client that has
  // vanished ("client not found") and a failure to start the user session.
  Result<PasswordStepOutcome> Authenticate(AuthContext& context, std::string_view email,
                                           std::string_view password,
                                           std::string_view remoteAddress,
                                           std::string_view userAgent);

 private:
  data::Database& db_;
  UserSessionService& userSessions_;
  const Clock& clock_;
  SignInThrottle throttle_;
  std::string dummyPasswordHash_;
};

}  // namespace quillora::core
