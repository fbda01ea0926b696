/*
 * Fixes two decisions about an existing session: whether it may still be used without a new
 * sign-in, and whether it needs an OTP step to reach a target level. Both are asked of a
 * LoginManager with plain values, the current time included, so the tables can probe exact limits
 * without a database.
 */
#include "core/auth/login_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillora::core {
namespace {

using data::AcrLevel;
using std::chrono::seconds;

const data::TimePoint kNow = data::TimePoint{} + seconds(1'700'000'000);

data::Settings Timeouts() {
  data::Settings s;
  s.UserSessionIdleTimeoutInSeconds = 7200;
  s.UserSessionMaxLifetimeInSeconds = 86400;
  return s;
}

// Both arguments are ages counted back from kNow, not instants. AuthTime equals Started, so the
// max_age rows hold whichever of the two the age is measured from.
data::UserSession SessionStartedAgo(seconds started, seconds lastAccessed) {
  data::UserSession s;
  s.Started = kNow - started;
  s.LastAccessed = kNow - lastAccessed;
  s.AuthTime = s.Started;
  return s;
}

// The limits are inclusive: 7200 idle seconds pass and 7201 fail, and likewise 86400 and 300. The
// lifetime rows keep the last access at 10 seconds so that the idle limit cannot decide them. The
// extreme max_age values must not overflow in the arithmetic: INT64_MAX accepts the session and
// INT64_MIN refuses it.
TEST(LoginManagerTest, HasValidUserSession) {
  const struct {
    const char* what;
    std::optional<data::UserSession> session;
    std::optional<std::int64_t> maxAge;
    bool valid;
  } cases[] = {
      {"no session", std::nullopt, std::nullopt, false},
      {"fresh", SessionStartedAgo(seconds(60), seconds(60)), std::nullopt, true},
      {"idle exactly the timeout", SessionStartedAgo(seconds(7200), seconds(7200)), std::nullopt,
       true},
      {"idle past the timeout", SessionStartedAgo(seconds(7201), seconds(7201)), std::nullopt,
       false},
      {"at the maximum lifetime", SessionStartedAgo(seconds(86400), seconds(10)), std::nullopt,
       true},
      {"past the maximum lifetime", SessionStartedAgo(seconds(86401), seconds(10)), std::nullopt,
       false},
      {"within max_age", SessionStartedAgo(seconds(300), seconds(1)), 300, true},
      {"older than max_age", SessionStartedAgo(seconds(301), seconds(1)), 300, false},
      {"max_age 0", SessionStartedAgo(seconds(1), seconds(1)), 0, false},
      {"max_age -1", SessionStartedAgo(seconds(1), seconds(1)), -1, false},
      {"huge max_age", SessionStartedAgo(seconds(60), seconds(60)), INT64_MAX, true},
      {"hugely negative max_age", SessionStartedAgo(seconds(60), seconds(60)), INT64_MIN, false},
  };
  LoginManager manager;
  for (const auto& c : cases) {
    EXPECT_EQ(manager.HasValidUserSession(c.session, c.maxAge, Timeouts(), kNow), c.valid)
        << c.what;
  }
}

// A session at or above the target never needs the step. From level 1 to level 2 it is needed only
// when the user is enrolled, but level 3 asks for it even without enrolment.
TEST(LoginManagerTest, MustPerformOTPAuth) {
  const std::string kL1(data::kAcrLevel1), kL2(data::kAcrLevel2), kL3(data::kAcrLevel3);
  const struct {
    std::string sessionLevel;
    bool otpEnabled;
    AcrLevel target;
    bool mustPerform;
  } cases[] = {
      {kL1, false, AcrLevel::Level1, false},
      {kL1, true, AcrLevel::Level1, false},
      {kL1, false, AcrLevel::Level2, false},
      {kL1, true, AcrLevel::Level2, true},
      {kL1, false, AcrLevel::Level3, true},
      {kL1, true, AcrLevel::Level3, true},
      {kL2, false, AcrLevel::Level1, false},
      {kL2, true, AcrLevel::Level1, false},
      {kL2, false, AcrLevel::Level2, false},
      {kL2, true, AcrLevel::Level2, false},
      {kL2, false, AcrLevel::Level3, true},
      {kL2, true, AcrLevel::Level3, true},
      {kL3, false, AcrLevel::Level1, false},
      {kL3, true, AcrLevel::Level1, false},
      {kL3, false, AcrLevel::Level2, false},
      {kL3, true, AcrLevel::Level2, false},
      {kL3, false, AcrLevel::Level3, false},
      {kL3, true, AcrLevel::Level3, false},
      // An unknown stored level never asks for a step-up.
      {"garbage", true, AcrLevel::Level3, false},
      {"", true, AcrLevel::Level2, false},
  };
  LoginManager manager;
  // The client's default stays at level 3 for the whole table, yet rows with a lower target answer
  // false, so it is the target passed in that decides.
  data::Client client;
  client.DefaultAcrLevel = kL3;
  for (const auto& c : cases) {
    data::UserSession session;
    session.AcrLevel = c.sessionLevel;
    session.User.OTPEnabled = c.otpEnabled;
    EXPECT_EQ(manager.MustPerformOTPAuth(client, session, c.target), c.mustPerform)
        << "session " << c.sessionLevel << (c.otpEnabled ? " (enrolled)" : "") << ", target "
        << data::String(c.target);
  }
}

}  // namespace
}  // namespace quillora::core
