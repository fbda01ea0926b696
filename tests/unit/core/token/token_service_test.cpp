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

}  // namespace
}  // namespace quillora::core::testing
