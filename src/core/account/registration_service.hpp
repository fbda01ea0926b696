// Self-registration: the registration form's checks, the pre-registration that waits for the
// activation e-mail, and the activation link.
#pragma once

#include <chrono>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/account/account_email.hpp"
#include "core/account/user_creator.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

// How long an activation link works. A pre-registration older than this no longer holds its
// address: a new registration replaces it.
inline constexpr std::chrono::seconds kActivationCodeLifetime{300};

struct RegisterInput {
  std::string Email;  // as typed: trimmed and lower-cased here
  std::string Password;
  std::string PasswordConfirmation;
};

struct RegisterOutcome {
  enum class Next {
    // An activation e-mail went out: the page tells the visitor to look for it.
    ActivationSent,
    // The account exists: the browser goes on to sign in.
    SignIn,
  };
  Next next = Next::SignIn;
  std::string Email;  // the address stored
};

class RegistrationService {
 public:
  RegistrationService(data::Database& db, UserCreator& userCreator, const Clock& clock,
                      const Random& random, std::string baseUrl);

  // The registration page is only there while self-registration is on.
  static Status CheckSelfRegistrationEnabled(const data::Settings& settings);

  // Refuses first when self-registration is off, before anything is looked up, so that a
  // closed registration tells nothing about which addresses are known. Then checks the form in
  // order (address present and well formed, not held by a user or by a pending registration,
  // password present, confirmed and within the policy; refusals are ValidationErrors) and either
  // stores a pre-registration and sends the activation e-mail (SMTP on and verification
  // required) or creates the user at once and, with SMTP on, sends the welcome e-mail.
  Result<RegisterOutcome> Register(const data::Settings& settings, const RegisterInput& input,
                                   TemplatedEmailSender& mail);

  // The activation link. Missing values, an unknown address and a wrong code are errors; a link
  // past its lifetime removes the pre-registration and answers true (expired). Otherwise the
  // user is created with the address verified and the pre-registration removed: false.
  Result<bool> Activate(const data::Settings& settings, const std::string& email,
                        const std::string& code);

 private:
  data::Database& db_;
  UserCreator& userCreator_;
  const Clock& clock_;
  const Random& random_;
  std::string baseUrl_;
};

}  // namespace quillora::core
