/*
 * Checks ValidateOTPCode against codes made from a known seed: the clock is injected and fixed at
 * kNow, and CodeAt computes the code that belongs to a given second.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/otp/otp_verifier.hpp"
#include "security/totp.hpp"

namespace quillora::core {
namespace {

// The SHA-1 seed of RFC 6238 appendix B, raw and in Base32.
const std::string kSeed = "12345678901234567890";
const std::string kSeedBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// One second into its 30-second step (37037037 * 30 = 1111111110), so adding whole steps lands at
// the same point of a neighbouring step.
constexpr std::int64_t kNow = 1111111111;

std::string CodeAt(std::int64_t unixTime) {
  return security::GenerateTotp(kSeed, unixTime).value();
}

TEST(ValidateOTPCodeTest, AcceptsOneStepEitherWayOnTheInjectedClock) {
  const ManualClock clock{TimePoint(std::chrono::seconds(kNow))};
  struct Case {
    int steps;
    bool accepted;
  };
  for (const Case c :
       {Case{-2, false}, Case{-1, true}, Case{0, true}, Case{1, true}, Case{2, false}}) {
    EXPECT_EQ(ValidateOTPCode(kSeedBase32, CodeAt(kNow + c.steps * 30), clock), c.accepted)
        << c.steps;
  }
}

TEST(ValidateOTPCodeTest, TrimsWhiteSpaceButWantsExactlySixDigits) {
  const ManualClock clock{TimePoint(std::chrono::seconds(kNow))};
  const std::string code = CodeAt(kNow);
  EXPECT_TRUE(ValidateOTPCode(kSeedBase32, "  " + code + " \t\r\n", clock));
  EXPECT_FALSE(ValidateOTPCode(kSeedBase32, code.substr(0, 5), clock));
  EXPECT_FALSE(ValidateOTPCode(kSeedBase32, code + "0", clock));
  EXPECT_FALSE(ValidateOTPCode(kSeedBase32, code.substr(0, 3) + " " + code.substr(3), clock));
  EXPECT_FALSE(ValidateOTPCode(kSeedBase32, "", clock));
  // With no secret there is nothing to match, so even a correct code fails.
  EXPECT_FALSE(ValidateOTPCode("", code, clock));
}

}  // namespace
}  // namespace quillora::core
