// Decides whether a browser's user session can be reused and whether a one-time password must
// still be asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "data/entities.hpp"
#include "data/enums.hpp"

namespace quillora::core {

class CodeIssuer;

class LoginManager {
 public:
  // The code issuer is what the sign-in callback redeems codes through; the decisions below do
  // not need it.
  explicit LoginManager(CodeIssuer* codeIssuer = nullptr) : codeIssuer_(codeIssuer) {}

  // False without a session; otherwise whether the session is still within the settings' idle
  // timeout and maximum lifetime and, when given, the requested maximum age (0 or less: never).
  bool HasValidUserSession(const std::optional<data::UserSession>& userSession,
                           std::optional<std::int64_t> requestedMaxAge,
                           const data::Settings& settings, data::TimePoint now) const;

  // Whether a session established at its stored level falls short of `target` so that a
  // one-time password must follow. `userSession.User` must be loaded: at level 2 only an
  // enrolled user is asked. An unknown stored level answers false.
  bool MustPerformOTPAuth(const data::Client& client, const data::UserSession& userSession,
                          data::AcrLevel target) const;

  CodeIssuer* codeIssuer() const { return codeIssuer_; }

 private:
  CodeIssuer* codeIssuer_;
};

}  // namespace quillora::core
