/*
 * Answers two questions about an existing user session: whether it is still valid, and whether it
 * needs a one-time password to reach a target level. Both answers depend only on the arguments,
 * and nothing is changed.
 */
#include "core/auth/login_manager.hpp"

#include <algorithm>

namespace quillora::core {
namespace {

// Seconds beyond about 136 years make no difference to a session's validity, and keeping within
// them stops the time arithmetic from overflowing on an absurd max_age or setting.
constexpr std::int64_t kLongestSpanSeconds = std::int64_t{1} << 32;

std::int64_t Bounded(std::int64_t seconds) {
  return std::clamp(seconds, -kLongestSpanSeconds, kLongestSpanSeconds);
}

}  // namespace

bool LoginManager::HasValidUserSession(const std::optional<data::UserSession>& userSession,
                                       std::optional<std::int64_t> requestedMaxAge,
                                       const data::Settings& settings, data::TimePoint now) const {
  if (!userSession) {
    return false;
  }
  // Bounded only when present, since an absent maximum age must stay absent rather than become a
  // limit of 0.
  if (requestedMaxAge) {
    requestedMaxAge = Bounded(*requestedMaxAge);
  }
  return userSession->IsValid(Bounded(settings.UserSessionIdleTimeoutInSeconds),
                              Bounded(settings.UserSessionMaxLifetimeInSeconds), requestedMaxAge,
                              now);
}

bool LoginManager::MustPerformOTPAuth(const data::Client& /*client*/,
                                      const data::UserSession& userSession,
                                      data::AcrLevel target) const {
  auto sessionLevel = data::AcrLevelFromString(userSession.AcrLevel);
  if (!sessionLevel) {
    return false;
  }
  switch (target) {
    case data::AcrLevel::Level1:
      return false;
    // A level 1 user without OTP enrolment is let through here without a second step.
    case data::AcrLevel::Level2:
      return *sessionLevel == data::AcrLevel::Level1 && userSession.User.OTPEnabled;
    case data::AcrLevel::Level3:
      // Enrolment is not considered at this level, and even a level 2 session must pass the
      // one-time password.
      return *sessionLevel != data::AcrLevel::Level3;
  }
  return false;
}

}  // namespace quillora::core
