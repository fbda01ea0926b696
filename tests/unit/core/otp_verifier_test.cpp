// The one-time-password step's check of a posted code, against a real database.
#include "core/otp/otp_verifier.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "security/base32.hpp"
#include "security/totp.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using namespace std::chrono_literals;

// Two different secrets of 20 bytes, so a code made for one shows which secret the verifier
// checked against.
const std::string kStoredSecretRaw = "12345678901234567890";
const std::string kPendingSecretRaw = "abcdefghijklmnopqrst";
constexpr std::int64_t kNow = 1'700'000'000;

class OTPVerifierTest : public data::testing::MigratedDbTest {
 protected:
  // Tests that read the log need the audit lines. The switch lies outside the fixture, so TearDown
  // turns it off again before the base clean-up; otherwise it would stay on for later tests.
  void SetUpDatabase() override { log::SetAuditEnabled(true); }
  void TearDown() override {
    log::SetAuditEnabled(false);
    MigratedDbTest::TearDown();
  }

  // Leaves the secret unset unless enrolled. Returns the row read back from the database, so the
  // tests start from stored values.
  data::User SavedUser(bool enrolled, bool enabled) {
    data::User user;
    user.Enabled = enabled;
    user.Subject = data::testing::RandomName("subject-");
    user.Username = "ana";
    user.Email = "ana@example.com";
    if (enrolled) {
      user.OTPSecret = security::Base32Encode(kStoredSecretRaw);
      user.OTPEnabled = true;
    }
    EXPECT_TRUE(db_->SaveUser(user));
    return db_->GetUserById(user.Id).value().value();
  }

  static std::string CodeFor(const std::string& rawSecret) {
    return security::GenerateTotp(rawSecret, kNow).value();
  }

  // Reads the row afresh, because the object passed to the verifier would not prove that anything
  // was saved.
  data::User Reloaded(const data::User& user) { return db_->GetUserById(user.Id).value().value(); }

  ManualClock clock_{TimePoint(std::chrono::seconds(kNow))};
};

TEST_P(OTPVerifierTest, EnrolsWithTheFirstCorrectCodeForThePendingSecret) {
  const OTPVerifier verifier(*db_, clock_);
  const std::string pending = security::Base32Encode(kPendingSecretRaw);
  data::User user = SavedUser(false, true);
  data::testing::LogCapture logs;

  // An empty code is answered with a request for one, not reported as an incorrect code.
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, pending, "").value(), OTPStepOutcome::CodeRequired);
  // No enrolment page was shown: nothing to check against.
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, "", CodeFor(kPendingSecretRaw)).value(),
            OTPStepOutcome::IncorrectCode);
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, pending, CodeFor(kStoredSecretRaw)).value(),
            OTPStepOutcome::IncorrectCode);
  // None of the three attempts so far may have enrolled the user.
  EXPECT_FALSE(Reloaded(user).OTPEnabled);
  EXPECT_TRUE(logs.Contains(
      "audit: auth_failed_otp; details: {\"userId\":" + std::to_string(user.Id) + "}"));

  // Blanks around the code are trimmed. The first correct code both passes the step and stores the
  // pending secret as the user's own.
  EXPECT_EQ(
      verifier.VerifyOTPStepCode(user, pending, " " + CodeFor(kPendingSecretRaw) + " ").value(),
      OTPStepOutcome::Accepted);
  const data::User enrolled = Reloaded(user);
  EXPECT_TRUE(enrolled.OTPEnabled);
  EXPECT_EQ(enrolled.OTPSecret, pending);
  EXPECT_TRUE(logs.Contains(
      "audit: auth_success_otp; details: {\"userId\":" + std::to_string(user.Id) + "}"));
}

TEST_P(OTPVerifierTest, AnEnrolledUserIsCheckedAgainstTheStoredSecretOnly) {
  const OTPVerifier verifier(*db_, clock_);
  data::User user = SavedUser(true, true);
  const std::string pending = security::Base32Encode(kPendingSecretRaw);
  // Once a user is enrolled the pending secret is ignored; otherwise a correct code for it could
  // pass the step or replace the stored secret.
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, pending, CodeFor(kPendingSecretRaw)).value(),
            OTPStepOutcome::IncorrectCode);
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, pending, CodeFor(kStoredSecretRaw)).value(),
            OTPStepOutcome::Accepted);
  EXPECT_EQ(Reloaded(user).OTPSecret, security::Base32Encode(kStoredSecretRaw));
}

TEST_P(OTPVerifierTest, ADisabledUserStaysEnrolledButIsRefused) {
  const OTPVerifier verifier(*db_, clock_);
  data::User user = SavedUser(false, false);
  data::testing::LogCapture logs;
  const std::string pending = security::Base32Encode(kPendingSecretRaw);
  // The code is right, so enrolment is saved even though the disabled account decides the outcome.
  // The outcome alone would not show this, hence the reload below.
  EXPECT_EQ(verifier.VerifyOTPStepCode(user, pending, CodeFor(kPendingSecretRaw)).value(),
            OTPStepOutcome::UserDisabled);
  EXPECT_TRUE(Reloaded(user).OTPEnabled);
  EXPECT_TRUE(
      logs.Contains("audit: user_disabled; details: {\"userId\":" + std::to_string(user.Id) + "}"));
}

QUILLORA_DB_TEST_SUITE(OTPVerifierTest);

}  // namespace
}  // namespace quillora::core
