/*
 * Checks against a database that a sweep deletes the rows past expiry and retention and leaves the
 * others, and that retention text is parsed strictly. The fixture's helpers insert codes, tokens,
 * sessions and pre-registrations at chosen times, winding rowClock_ where the row takes its time
 * from the database's clock, while the sweeper gets a separate clock fixed at kNow. Tokens refer
 * to codes, so codes are made first. The main test gathers expected outcomes in one table and
 * compares them after a single SweepOnce.
 */
#include "core/ops/expired_row_sweep.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "data/database.hpp"
#include "unit/data/row_builders.hpp"

namespace quillora::core {
namespace {

using namespace std::chrono_literals;
using data::Id;

const TimePoint kNow = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + 12h;
constexpr auto kRetention = 7 * 24h;
// Used for both the maximum lifetime and the idle timeout, so a session not touched after its
// start ends by either rule at the same moment, one hour in.
constexpr std::int64_t kSessionLifetime = 3600;

class ExpiredRowSweepTest : public data::testing::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // set-up below would still run.
    if (IsSkipped()) {
      return;
    }
    Migrated();
    db_->SetClock(rowClock_);
    data::Settings settings;
    settings.UserSessionMaxLifetimeInSeconds = kSessionLifetime;
    settings.UserSessionIdleTimeoutInSeconds = kSessionLifetime;
    ASSERT_TRUE(db_->SaveSettings(settings));
    client_ = MakeClient("shop");
    user_ = MakeUser("ana");
  }

  // Sets the row clock first because MakeCode is given no time. The clock stays there afterwards,
  // so a later row that depends on it must set it again.
  data::Code CodeMadeAt(TimePoint at, const std::string& hash) {
    rowClock_->Set(at);
    return MakeCode(client_, user_, hash);
  }

  // ExpiresAt and MaxLifetime are equal, so both limits pass together and the expiry is not in
  // doubt. The id is read from t after the save, which therefore has to fill it in.
  Id TokenExpiringAt(const data::Code& code, TimePoint expiry, bool revoked,
                     const std::string& jti) {
    data::RefreshToken t;
    t.CodeId = code.Id;
    t.RefreshTokenJti = jti;
    t.FirstRefreshTokenJti = jti;
    t.RefreshTokenType = "Refresh";
    t.Scope = "openid";
    t.IssuedAt = expiry - 1h;
    t.ExpiresAt = expiry;
    t.MaxLifetime = expiry;
    t.Revoked = revoked;
    EXPECT_TRUE(db_->SaveRefreshToken(t));
    return t.Id;
  }

  // Also links the session to client_, giving the test one dependent row per session to count
  // after the sweep.
  Id SessionStartedAt(TimePoint started, const std::string& identifier) {
    data::UserSession s;
    s.SessionIdentifier = identifier;
    s.Started = started;
    s.LastAccessed = started;
    s.AuthTime = started;
    s.AuthMethods = "pwd";
    s.AcrLevel = "urn:quillora:pwd";
    s.UserId = user_.Id;
    s = Insert(s);
    data::UserSessionClient sc;
    sc.UserSessionId = s.Id;
    sc.ClientId = client_.Id;
    sc.Started = started;
    sc.LastAccessed = started;
    Insert(sc);
    return s.Id;
  }

  Id PreRegistrationIssuedAt(TimePoint issued, const std::string& email) {
    data::PreRegistration p;
    p.Email = email;
    p.PasswordHash = "hash";
    p.VerificationCodeIssuedAt = issued;
    rowClock_->Set(issued);
    return Insert(p).Id;
  }

  bool Exists(const std::string& table, Id id) { return CountWhere(table, "id = :id", id) == 1; }

  std::shared_ptr<ManualClock> rowClock_ = std::make_shared<ManualClock>(kNow);
  data::Client client_;
  data::User user_;
};

TEST_P(ExpiredRowSweepTest, DeletesExactlyTheRowsPastExpiryAndRetention) {
  // A row is swept once it cannot be used and its retention after expiry has passed; the
  // retention keeps an expired row for a week, a live row stays whatever its age.
  struct Row {
    const char* what;
    std::string table;
    Id id;
    bool swept;
  };
  std::vector<Row> rows;
  // Age alone does not decide for codes: the two made 30 days ago must stay because a token in
  // retention or still live refers to them, while the one made 9 days ago goes in the same pass as
  // its two expired tokens.
  const data::Code oldCode = CodeMadeAt(kNow - 8 * 24h, "old");
  const data::Code oldCodeOfOldToken = CodeMadeAt(kNow - 9 * 24h, "old-of-old-token");
  const data::Code oldCodeOfKeptToken = CodeMadeAt(kNow - 30 * 24h, "old-of-kept-token");
  const data::Code oldCodeOfLiveToken = CodeMadeAt(kNow - 30 * 24h, "old-of-live-token");
  const data::Code recentCode = CodeMadeAt(kNow - 6 * 24h, "recent");
  const data::Code liveCode = CodeMadeAt(kNow - 10s, "live");
  rows.push_back({"code expired 8 days ago", "codes", oldCode.Id, true});
  rows.push_back({"code whose only token is swept", "codes", oldCodeOfOldToken.Id, true});
  rows.push_back({"code of a token in retention", "codes", oldCodeOfKeptToken.Id, false});
  rows.push_back({"code of a live offline token", "codes", oldCodeOfLiveToken.Id, false});
  rows.push_back({"code expired 6 days ago", "codes", recentCode.Id, false});
  rows.push_back({"code still usable", "codes", liveCode.Id, false});

  rows.push_back({"token expired 8 days ago", "refresh_tokens",
                  TokenExpiringAt(oldCodeOfOldToken, kNow - 8 * 24h, false, "t-old"), true});
  rows.push_back({"revoked token expired 8 days ago", "refresh_tokens",
                  TokenExpiringAt(oldCodeOfOldToken, kNow - 8 * 24h, true, "t-old-revoked"), true});
  rows.push_back({"token expired 6 days ago", "refresh_tokens",
                  TokenExpiringAt(oldCodeOfKeptToken, kNow - 6 * 24h, false, "t-recent"), false});
  rows.push_back({"live token", "refresh_tokens",
                  TokenExpiringAt(oldCodeOfLiveToken, kNow + 1h, false, "t-live"), false});
  // Revocation does not bring the sweep forward; expiry plus retention still decides.
  rows.push_back({"revoked token not yet expired", "refresh_tokens",
                  TokenExpiringAt(oldCodeOfLiveToken, kNow + 1h, true, "t-live-revoked"), false});

  const auto lifetime = std::chrono::seconds(kSessionLifetime);
  // The start is moved back by the lifetime as well, so this session ended exactly 8 days before
  // kNow. That is past the 7 days of retention, and the 6 days of the next one are not.
  rows.push_back({"session past its lifetime 8 days ago", "user_sessions",
                  SessionStartedAt(kNow - lifetime - 8 * 24h, "s-old"), true});
  rows.push_back({"session past its lifetime 6 days ago", "user_sessions",
                  SessionStartedAt(kNow - lifetime - 6 * 24h, "s-recent"), false});
  rows.push_back({"session within its lifetime", "user_sessions",
                  SessionStartedAt(kNow - 10min, "s-live"), false});

  rows.push_back({"pre-registration expired 8 days ago", "pre_registrations",
                  PreRegistrationIssuedAt(kNow - 8 * 24h, "old@example.com"), true});
  rows.push_back({"pre-registration expired 6 days ago", "pre_registrations",
                  PreRegistrationIssuedAt(kNow - 6 * 24h, "recent@example.com"), false});
  rows.push_back({"pre-registration still activatable", "pre_registrations",
                  PreRegistrationIssuedAt(kNow - 1min, "live@example.com"), false});

  // A deny-list entry goes once its access token has expired, with no retention: the token is
  // refused for its expiry alone from then on.
  for (const auto& [jti, expires, swept] :
       {std::tuple{"a-expired", kNow - 1s, true}, std::tuple{"a-live", kNow + 1h, false}}) {
    ASSERT_TRUE(db_->SaveRevokedAccessToken(jti, expires, kNow - 2h));
    auto entry = db_->GetRevokedAccessTokenByJti(jti);
    ASSERT_TRUE(entry && *entry);
    rows.push_back({jti, "revoked_access_tokens", (*entry)->Id, swept});
  }

  // Batches of two, so that each table needs more than one statement.
  const ManualClock clock(kNow);
  ExpiredRowSweeper sweeper(*db_, clock, kRetention, 2);
  auto swept = sweeper.SweepOnce();
  ASSERT_TRUE(swept) << swept.error().Message();
  for (const Row& row : rows) {
    EXPECT_EQ(Exists(row.table, row.id), !row.swept) << row.what;
  }
  EXPECT_EQ(swept->refreshTokens, 2);
  EXPECT_EQ(swept->codes, 2);
  EXPECT_EQ(swept->userSessions, 1);
  EXPECT_EQ(swept->preRegistrations, 1);
  EXPECT_EQ(swept->revokedAccessTokens, 1);
  // The swept session's client rows went with it; the others' stayed.
  EXPECT_EQ(Count(*db_, "user_session_clients"), 2);

  // Another instance sweeping the same database finds nothing left to delete.
  auto again = ExpiredRowSweeper(*db_, clock, kRetention, 2).SweepOnce();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->refreshTokens + again->codes + again->userSessions + again->preRegistrations, 0);
}

TEST_P(ExpiredRowSweepTest, ManyExpiredRowsGoInSeveralBatches) {
  std::vector<Id> codes;
  // Seven rows at three per batch need batches of 3, 3 and 1, so the sweep has to repeat until the
  // rows run out and add up the counts.
  for (int i = 0; i < 7; ++i) {
    codes.push_back(CodeMadeAt(kNow - 10 * 24h, "c" + std::to_string(i)).Id);
  }
  const Id live = CodeMadeAt(kNow, "live").Id;
  const ManualClock clock(kNow);
  auto swept = ExpiredRowSweeper(*db_, clock, kRetention, 3).SweepOnce();
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(swept->codes, 7);
  EXPECT_EQ(Count(*db_, "codes"), 1);
  EXPECT_TRUE(Exists("codes", live));
}

// The TEST_P cases above do not run until the suite is instantiated.
QUILLORA_DB_TEST_SUITE(ExpiredRowSweepTest);

TEST(ParseRetentionTest, Durations) {
  const struct {
    const char* text;
    // Empty means the text must be refused, which differs from 0, a valid retention of no time.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"168h", 168 * 3600},
      {"7d", 7 * 86400},
      {"90m", 5400},
      {"3600s", 3600},
      {"3600", 3600},
      {"1d12h", 36 * 3600},
      {"0", 0},
      {"", {}},
      {"7 d", {}},
      {"1h30", {}},
      {"-1h", {}},
      {"1w", {}},
      {"h", {}},
      {"99999999999999d", {}},
  };
  // Bare digits count as seconds, and units add up: 1d12h is 86400 + 43200 = 129600. A trailing
  // number without a unit, as in 1h30, is refused. The last text comes to about 8.64e18 seconds,
  // which a signed 64-bit count could still hold, so the accepted range ends below that.
  for (const auto& c : cases) {
    const auto parsed = ParseRetention(c.text);
    EXPECT_EQ(parsed ? std::optional<std::int64_t>(parsed->count()) : std::nullopt, c.seconds)
        << c.text;
  }
}

}  // namespace
}  // namespace quillora::core
