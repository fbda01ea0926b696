/*
 * Runs the password step of a sign-in against a migrated database. PasswordAuthenticator checks
 * the form, the user and the password, then shows the form again, moves on to the OTP step, or
 * starts a session and moves on to consent. The fixture stores three users and three clients, one
 * for each level, and gives the same clock to the database, the session service and the
 * authenticator. Tests look at the outcome, at the AuthContext it changes, at the stored session
 * and at the audit lines in the log.
 */
#include "core/auth/password_step.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "data/database.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::DbTest;
using data::testing::LogCapture;
using Next = PasswordStepOutcome::Next;

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// One hash for every user of the suite: bcrypt is slow on purpose.
const std::string& PasswordHash() {
  // The hash is made on the first call, not at program start, so a run in which these tests are
  // skipped does not pay for it.
  static const std::string hash = *security::HashPassword(kPassword);
  return hash;
}

class PasswordStepTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the code below
    // would go on to ask for a database in a skipped test.
    if (IsSkipped()) {
      return;
    }
    db_ptr_ = &Migrated();
    db().SetClock(clock_);
    // Both services are held in optionals because they can be built only once the database is
    // known. The authenticator is given the session service, so that one has to come first.
    sessions_.emplace(db(), *clock_, security::SystemRandomSource());
    authenticator_.emplace(db(), *sessions_, *clock_, security::SystemRandomSource());
    AddUser("plain@example.test", true, false);
    AddUser("enrolled@example.test", true, true);
    AddUser("disabled@example.test", false, false);
    AddClient("level1-client", data::kAcrLevel1);
    AddClient("level2-client", data::kAcrLevel2);
    AddClient("level3-client", data::kAcrLevel3);
    // The switch lies outside the fixture and would outlast the test, which is why TearDown turns
    // it off again.
    log::SetAuditEnabled(true);
  }

  void TearDown() override {
    log::SetAuditEnabled(false);
    DbTest::TearDown();
  }

  data::Database& db() { return *db_ptr_; }

  // ASSERT_TRUE leaves only this helper, not SetUp, so a failed save is reported but the setup
  // carries on without an entry in users_. The id is read after the save and later compared with
  // the user of the stored session.
  void AddUser(const std::string& email, bool enabled, bool otp) {
    data::User user;
    user.Subject = data::NewUuid();
    user.Email = email;
    user.Enabled = enabled;
    user.OTPEnabled = otp;
    user.PasswordHash = PasswordHash();
    ASSERT_TRUE(db().SaveUser(user));
    users_[email] = user.Id;
  }

  // An AuthContext names a client by its identifier text, while a stored session refers to it by
  // database id; clients_ maps one to the other for the checks.
  void AddClient(const std::string& identifier, std::string_view level) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = true;
    client.AuthorizationCodeEnabled = true;
    client.DefaultAcrLevel = std::string(level);
    ASSERT_TRUE(db().SaveClient(client));
    clients_[identifier] = client.Id;
  }

  // With acrValues left empty, the client's default level decides the target.
  static AuthContext ContextFor(const std::string& clientId, const std::string& acrValues = "") {
    AuthContext ctx;
    ctx.ClientId = clientId;
    ctx.RequestedAcrValues = acrValues;
    ctx.SetScope("openid");
    return ctx;
  }

  // Members are destroyed in reverse order, so authenticator_ goes before sessions_, and both go
  // before the clock they were built with. Keep that order when adding members.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint{} + std::chrono::milliseconds(1'705'223'103'123));
  data::Database* db_ptr_ = nullptr;
  std::optional<UserSessionService> sessions_;
  std::optional<PasswordAuthenticator> authenticator_;
  std::map<std::string, data::Id> users_;
  std::map<std::string, data::Id> clients_;
};

// Only the first problem is reported: with both fields empty the message is about the e-mail. An
// unknown address and a wrong password share one message, and a disabled account is named as such
// only after the right password, so the answer does not tell a stranger which accounts exist.
TEST_P(PasswordStepTest, TheFormIsCheckedInOrder) {
  const struct {
    const char* what;
    std::string email;
    std::string password;
    std::string error;
    std::string audit;  // the audit line that must appear, if any
  } cases[] = {
      {"both empty", "", "", "Email is required.", ""},
      {"blank e-mail, password given", " \t", kPassword, "Email is required.", ""},
      {"blank password", "plain@example.test", "   ", "Password is required.", ""},
      {"unknown address", "nobody@example.test", kPassword, "Authentication failed.",
       R"(audit: auth_failed_pwd; details: {"email":"nobody@example.test"})"},
      {"wrong password", "plain@example.test", "wrong", "Authentication failed.",
       R"(audit: auth_failed_pwd; details: {"email":"plain@example.test"})"},
      {"the address is looked up as typed", " plain@example.test", kPassword,
       "Authentication failed.",
       R"(audit: auth_failed_pwd; details: {"email":" plain@example.test"})"},
      {"disabled user, wrong password", "disabled@example.test", "wrong", "Authentication failed.",
       ""},
      {"disabled user, right password", "disabled@example.test", kPassword,
       "Your account is disabled.", R"(audit: user_disabled; details: {"userId":)"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    AuthContext ctx = ContextFor("level1-client");
    // Authenticate works on the caller's context and fills it in on success, so a copy is needed
    // to show that a refused attempt changed no field.
    const AuthContext before = ctx;
    auto outcome = authenticator_->Authenticate(ctx, c.email, c.password, "10.0.0.1:1", kUserAgent);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().Message();
    EXPECT_EQ(outcome->next, Next::ShowForm) << c.what;
    EXPECT_EQ(outcome->Error, c.error) << c.what;
    EXPECT_EQ(ctx, before) << c.what << ": the context is untouched";
    // An empty audit text means that the log is not checked for that row, not that it has to be
    // silent.
    if (!c.audit.empty()) {
      EXPECT_TRUE(logs.Contains(c.audit)) << c.what;
    }
  }
  // Counted once after the loop: none of the refused attempts may have left a session behind.
  EXPECT_EQ(Count(db(), "user_sessions"), 0);
}

TEST_P(PasswordStepTest, AnAddressInOtherLetterCaseIsWhatTheDatabaseMakesOfIt) {
  AuthContext ctx = ContextFor("level1-client");
  auto outcome =
      authenticator_->Authenticate(ctx, "Plain@Example.test", kPassword, "10.0.0.1:1", kUserAgent);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  if (IsMySql()) {
    // The MySQL collation compares without letter case.
    EXPECT_EQ(outcome->next, Next::ConsentStep);
  } else {
    EXPECT_EQ(outcome->next, Next::ShowForm);
    EXPECT_EQ(outcome->Error, "Authentication failed.");
  }
}

// The requested level comes before the client's default. Level 1 ends with the password even for
// an enrolled user, level 2 asks for an OTP only when the user is enrolled, and level 3 asks in
// either case. In the last row level 3 is listed before level 1, so the first value sets the
// target.
TEST_P(PasswordStepTest, TheTargetLevelDecidesTheNextStep) {
  const struct {
    const char* what;
    std::string client;
    std::string acrValues;
    std::string email;
    Next next;
    std::string level;  // the completed level when the next step is consent
  } cases[] = {
      {"level 1", "level1-client", "", "enrolled@example.test", Next::ConsentStep,
       std::string(data::kAcrLevel1)},
      {"level 2 without enrolment", "level2-client", "", "plain@example.test", Next::ConsentStep,
       std::string(data::kAcrLevel2)},
      {"level 2 with enrolment", "level2-client", "", "enrolled@example.test", Next::OtpStep, ""},
      {"level 3 without enrolment (enrols next)", "level3-client", "", "plain@example.test",
       Next::OtpStep, ""},
      {"level 3 with enrolment", "level3-client", "", "enrolled@example.test", Next::OtpStep, ""},
      {"requested level 1 beats the client's level 3", "level3-client",
       std::string(data::kAcrLevel1), "plain@example.test", Next::ConsentStep,
       std::string(data::kAcrLevel1)},
      {"requested level 3 beats the client's level 1", "level1-client",
       std::string(data::kAcrLevel3) + " " + std::string(data::kAcrLevel1), "plain@example.test",
       Next::OtpStep, ""},
  };
  for (const auto& c : cases) {
    AuthContext ctx = ContextFor(c.client, c.acrValues);
    auto outcome =
        authenticator_->Authenticate(ctx, c.email, kPassword, "10.0.0.1:1234", kUserAgent);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().Message();
    EXPECT_EQ(outcome->next, c.next) << c.what;
    // The user is recorded on both paths, even while the OTP step is still to come.
    EXPECT_EQ(ctx.UserId, users_[c.email]) << c.what;
    // While an OTP is pending, the user is known but no level, method or session exists yet, so a
    // half-finished sign-in cannot pass for a completed one.
    if (c.next == Next::OtpStep) {
      EXPECT_FALSE(ctx.AuthCompleted) << c.what;
      EXPECT_EQ(ctx.AcrLevel, "") << c.what;
      EXPECT_EQ(ctx.AuthMethods, "") << c.what;
      EXPECT_FALSE(outcome->UserSession) << c.what;
      continue;
    }
    EXPECT_TRUE(ctx.AuthCompleted) << c.what;
    // For the user without enrolment this is level 2, although the methods list just "pwd": the
    // target level is recorded, not one worked out from the methods.
    EXPECT_EQ(ctx.AcrLevel, c.level) << c.what;
    EXPECT_EQ(ctx.AuthMethods, "pwd") << c.what;
    // Exact equality works because the manual clock stands still unless a test moves it.
    EXPECT_EQ(ctx.AuthTime, clock_->Now()) << c.what;
    ASSERT_TRUE(outcome->UserSession) << c.what;
    // The result has two layers: the outer one fails on an error, the inner one is empty when no
    // row was found. Both have to hold before the session can be read.
    auto stored = db().GetUserSessionBySessionIdentifier(outcome->UserSession->SessionIdentifier);
    ASSERT_TRUE(stored && *stored) << c.what;
    EXPECT_EQ((*stored)->UserId, users_[c.email]) << c.what;
    EXPECT_EQ((*stored)->AcrLevel, c.level) << c.what;
    EXPECT_EQ((*stored)->AuthMethods, "pwd") << c.what;
    EXPECT_EQ((*stored)->IpAddress, "10.0.0.1") << c.what;
    ASSERT_EQ((*stored)->Clients.size(), 1u) << c.what;
    EXPECT_EQ((*stored)->Clients[0].ClientId, clients_[c.client]) << c.what;
  }
}

// Moves one second on every reading, so that no two readings agree.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(TimePoint start) : now_(start) {}
  // Now is const in the Clock interface, so now_ has to be mutable to advance here. The first
  // reading is already one second after the start.
  TimePoint Now() const override { return now_ += std::chrono::seconds(1); }

 private:
  mutable TimePoint now_;
};

TEST_P(PasswordStepTest, TheContextTakesTheAuthenticationTimeOfTheNewSession) {
  // A reused session hands its own time on (auth_time), so a fresh sign-in must record the same.
  TickingClock ticking(clock_->Now());
  // The fixture's own services use a clock that stands still, which would hide a second reading of
  // the time. These are built on the ticking clock, where taking the time twice gives two
  // different values.
  UserSessionService sessions(db(), ticking, security::SystemRandomSource());
  PasswordAuthenticator authenticator(db(), sessions, ticking, security::SystemRandomSource());
  AuthContext ctx = ContextFor("level1-client");
  auto outcome =
      authenticator.Authenticate(ctx, "plain@example.test", kPassword, "10.0.0.1:1234", kUserAgent);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  ASSERT_TRUE(outcome->UserSession);
  EXPECT_EQ(ctx.AuthTime, outcome->UserSession->AuthTime);
}

// The closing brace is part of the searched text; without it, user 1 would also match a line for
// user 12. The address is passed without a port here, and the sign-in still succeeds.
TEST_P(PasswordStepTest, SuccessIsAudited) {
  LogCapture logs;
  AuthContext ctx = ContextFor("level1-client");
  ASSERT_TRUE(
      authenticator_->Authenticate(ctx, "plain@example.test", kPassword, "10.0.0.1", kUserAgent));
  EXPECT_TRUE(logs.Contains(R"(audit: auth_success_pwd; details: {"userId":)" +
                            std::to_string(users_["plain@example.test"]) + "}"));
  EXPECT_TRUE(logs.Contains("audit: started_new_user_session"));
}

// The user and password are right, so the missing client alone stops the step. It comes back as a
// failed result and not as a form message, since typing the password again could not help.
TEST_P(PasswordStepTest, AVanishedClientIsAnError) {
  AuthContext ctx = ContextFor("deleted-client");
  auto outcome =
      authenticator_->Authenticate(ctx, "plain@example.test", kPassword, "10.0.0.1", kUserAgent);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Message(), "client not found");
}

// Tests written with TEST_P do not run until their suite is instantiated with parameters, so this
// line has to stay with the fixture.
QUILLORA_DB_TEST_SUITE(PasswordStepTest);

}  // namespace
}  // namespace quillora::core
