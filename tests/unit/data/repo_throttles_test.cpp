/*
 * Checks three rules that depend on stored state: counting failed sign-ins per key, accepting an
 * OTP step once, and revoking a chain of refresh tokens. The throttle test passes in its times,
 * all as offsets from t0, so it never waits for a real clock. Its steps build on each other: each
 * count and wait depends on the calls before it.
 */
#include <chrono>

#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

using std::chrono::seconds;

class ThrottlesTest : public RowsTest {};

TEST_P(ThrottlesTest, FailuresAreCountedWithinTheWindowAndNotWhileWaiting) {
  Database& db = Migrated();
  const TimePoint t0 = *ParseDbTime("2024-05-01 10:00:00.000");
  const std::string key = "addr:203.0.113.7";
  // Returns whether the failure was counted, with a window of 900 seconds back from now. A failed
  // call also gives false, but is reported first.
  const auto count = [&](TimePoint now) {
    auto counted = db.CountSignInFailure(key, now, now - seconds(900));
    EXPECT_TRUE(counted) << counted.error().Message();
    return counted && *counted;
  };
  const auto failures = [&] {
    auto row = db.GetSignInThrottle(key);
    EXPECT_TRUE(row && *row);
    // -1 stands for a missing row, which a count of 0 could not be told apart from.
    return row && *row ? (*row)->Failures : -1;
  };

  auto none = db.GetSignInThrottle(key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(count(t0));
  EXPECT_TRUE(count(t0 + seconds(1)));
  EXPECT_EQ(failures(), 2);

  // While a wait is set nothing is counted; a shorter wait does not replace a longer one.
  ASSERT_TRUE(db.BlockSignIns(key, t0 + seconds(10)));
  ASSERT_TRUE(db.BlockSignIns(key, t0 + seconds(5)));
  // Nine seconds in, the 10-second wait still holds; had the 5-second one replaced it, this would
  // be counted. At exactly 10 seconds the wait is over.
  EXPECT_FALSE(count(t0 + seconds(9)));
  EXPECT_EQ(failures(), 2);
  EXPECT_TRUE(count(t0 + seconds(10)));
  EXPECT_EQ(failures(), 3);
  auto row = db.GetSignInThrottle(key);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->BlockedUntil, t0 + seconds(10));
  EXPECT_EQ((*row)->LastFailureAt, t0 + seconds(10));

  // Forgiving takes one back and puts back the earlier wait.
  ASSERT_TRUE(db.ForgiveSignInFailure(key, std::nullopt));
  EXPECT_EQ(failures(), 2);
  row = db.GetSignInThrottle(key);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->BlockedUntil);

  // A failure more than the window after the last one starts a new count.
  EXPECT_TRUE(count(t0 + seconds(10 + 901)));
  EXPECT_EQ(failures(), 1);

  ASSERT_TRUE(db.DeleteSignInThrottle(key));
  none = db.GetSignInThrottle(key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(ThrottlesTest, AnOTPStepIsMarkedOnceAndOnlyForward) {
  Database& db = Migrated();
  User user = MakeUser("alice");
  // Each step must be greater than the last accepted one: the second 100 and the 99 are refused,
  // and 101 is taken.
  for (const auto& [step, marked] : std::vector<std::pair<std::int64_t, bool>>{
           {100, true}, {100, false}, {99, false}, {101, true}}) {
    auto result = db.MarkOTPStepAsUsed(user.Id, step);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(*result, marked) << step;
  }
  auto stored = db.GetUserById(user.Id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->OTPLastAcceptedStep, 101);
}

TEST_P(ThrottlesTest, ARefreshTokenChainIsRevokedTogether) {
  Database& db = Migrated();
  Client client = MakeClient("shop");
  User user = MakeUser("alice");
  Code code = MakeCode(client, user, "hash-1");
  RefreshToken first = MakeRefreshToken(code, "jti-1");
  RefreshToken other = MakeRefreshToken(code, "jti-other");
  for (const char* jti : {"jti-2", "jti-3"}) {
    RefreshToken next;
    next.CodeId = code.Id;
    next.RefreshTokenJti = jti;
    // Both name the first token as their predecessor; what makes them one chain is the shared
    // FirstRefreshTokenJti.
    next.PreviousRefreshTokenJti = first.RefreshTokenJti;
    next.FirstRefreshTokenJti = first.FirstRefreshTokenJti;
    next.SessionIdentifier = "sid";
    next.RefreshTokenType = "Refresh";
    next.Scope = "openid";
    ASSERT_TRUE(db.SaveRefreshToken(next));
  }
  // Revoked beforehand, so that the chain call reports 2 changed tokens, not 3.
  ASSERT_TRUE(db.RevokeRefreshToken(first.Id));
  auto revoked = db.RevokeRefreshTokenChain(first.FirstRefreshTokenJti);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(*revoked, 2) << "the two still valid";
  for (const char* jti : {"jti-1", "jti-2", "jti-3"}) {
    auto token = db.GetRefreshTokenByJti(jti);
    ASSERT_TRUE(token && *token);
    EXPECT_TRUE((*token)->Revoked) << jti;
  }
  // Issued from the same code but in a chain of its own, so it must stay valid.
  auto untouched = db.GetRefreshTokenByJti(other.RefreshTokenJti);
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_FALSE((*untouched)->Revoked);
}

QUILLORA_DB_TEST_SUITE(ThrottlesTest);

}  // namespace
}  // namespace quillora::data::testing
