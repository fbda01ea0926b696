#include "core/token/token_service.hpp"

#include <gtest/gtest.h>

#include "core/auth/user_session_service.hpp"
#include "security/crypto.hpp"
#include "token_test_world.hpp"

namespace quillora::core::testing {
namespace {

class TokenServiceTest : public TokenWorld {
 protected:
  TokenRequestResult<TokenResponse> Refresh(const std::string& refreshToken) {
    UserSessionService sessions(*db_, *clock_, security::SystemRandomSource());
    TokenService service(*db_, validator(), issuer(), sessions);
    return service.HandleTokenRequest(RefreshRequest(refreshToken), "203.0.113.7");
  }
};
QUILLORA_DB_TEST_SUITE(TokenServiceTest);

TEST_P(TokenServiceTest, AFailedRefreshLeavesThePresentedTokenUsable) {
  const TokenResponse tokens = ExchangeCode(StoreCode(app_, "openid"));
  // The last step of the refresh, recording the use of the user session, fails.
  if (IsPostgres()) {
    Sql(*db_,
        "CREATE FUNCTION fail_bump() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
        "EXCEPTION 'disk on fire'; END $$");
    Sql(*db_,
        "CREATE TRIGGER fail_bump BEFORE UPDATE ON user_sessions FOR EACH ROW EXECUTE "
        "FUNCTION fail_bump()");
  } else {
    Sql(*db_, IsMySql() ? "CREATE TRIGGER fail_bump BEFORE UPDATE ON user_sessions FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disk on fire'"
                        : "CREATE TRIGGER fail_bump BEFORE UPDATE ON user_sessions BEGIN SELECT "
                          "RAISE(ABORT, 'disk on fire'); END");
  }
  {
    ::quillora::testing::LogCapture logs;
    auto failed = Refresh(tokens.RefreshToken);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().IssuanceFailed) << failed.error().Cause.Message();
  }
  Sql(*db_, IsPostgres() ? "DROP TRIGGER fail_bump ON user_sessions" : "DROP TRIGGER fail_bump");
  // Nothing of the failed attempt stayed: the presented token still refreshes, once.
  const long long tokensBefore = Count(*db_, "refresh_tokens");
  auto refreshed = Refresh(tokens.RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().Cause.Message();
  EXPECT_EQ(Count(*db_, "refresh_tokens"), tokensBefore + 1);
  auto reused = Refresh(tokens.RefreshToken);
  ASSERT_FALSE(reused);
  EXPECT_FALSE(reused.error().IssuanceFailed);
  EXPECT_EQ(reused.error().Cause.AsValidation()->description,
            "This refresh token has been revoked.");
}

// A rotation that committed while its answer was lost (the database connection died at COMMIT):
// the service notes the successor it saved, as the test does here by hand.
TEST_P(TokenServiceTest, ATokenWhoseRotationWentUnansweredRotatesAgainOnce) {
  const auto jti = [&](const std::string& token) -> std::string {
    return Decode(token, CurrentPublicKey()).Claims["jti"];
  };
  const auto record = [&](const std::string& token) {
    auto found = db_->GetRefreshTokenByJti(jti(token));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : data::RefreshToken{};
  };
  const auto refusal = [&](const std::string& token) -> std::string {
    auto answer = Refresh(token);
    if (answer) {
      return "tokens";
    }
    const auto refused = answer.error().Cause.AsValidation();
    return refused ? refused->description : answer.error().Cause.Message();
  };
  const auto refreshed = [&](const std::string& token) {
    auto answer = Refresh(token);
    EXPECT_TRUE(answer) << answer.error().Cause.Message();
    return answer ? answer->RefreshToken : std::string();
  };
  constexpr const char* kRevoked = "This refresh token has been revoked.";

  // Unanswered twice in a row, then answered: the answered token works, and the presented one
  // is a replay from then on (the whole chain is revoked).
  const std::string presented = ExchangeCode(StoreCode(app_, "openid")).RefreshToken;
  const std::string lost = refreshed(presented);
  validator().NoteUnansweredRotation(record(presented), jti(lost));
  const std::string lostAgain = refreshed(presented);
  EXPECT_EQ(record(lostAgain).PreviousRefreshTokenJti, jti(lost));
  validator().NoteUnansweredRotation(record(lost), jti(lostAgain));
  const std::string answered = refreshed(presented);
  EXPECT_TRUE(record(lost).Revoked);
  EXPECT_TRUE(record(lostAgain).Revoked);
  const std::string next = refreshed(answered);
  EXPECT_EQ(refusal(presented), kRevoked);
  EXPECT_EQ(refusal(next), kRevoked);

  // A noted successor its holder has already spent: the presented token is a replay.
  const std::string other = ExchangeCode(StoreCode(app_, "openid")).RefreshToken;
  const std::string delivered = refreshed(other);
  validator().NoteUnansweredRotation(record(other), jti(delivered));
  const std::string held = refreshed(delivered);
  EXPECT_EQ(refusal(other), kRevoked);
  EXPECT_EQ(refusal(held), kRevoked);
}

}  // namespace
}  // namespace quillora::core::testing
