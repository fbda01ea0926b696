/*
 * Pins the JSON form of a token response in both directions: the writer's exact text with its
 * member order and the members it leaves out, and the reader's round trip, its result for an empty
 * object and the inputs it refuses.
 */
#include "core/token/token_response.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace quillora::core {
namespace {

const TokenResponse kFull{"a.b.c", "d.e.f", "Bearer", 300, "g.h.i", 3600, "openid profile"};

TEST(TokenResponseTest, JsonKeepsFieldOrderAndOmitsEmptyMembers) {
  EXPECT_EQ(DumpJson(TokenResponseToJson(kFull)),
            R"({"access_token":"a.b.c","id_token":"d.e.f","token_type":"Bearer",)"
            R"("expires_in":300,"refresh_token":"g.h.i","refresh_expires_in":3600,)"
            R"("scope":"openid profile"})");
  // The empty id token, the empty refresh token and the refresh lifetime of 0 drop out, so seven
  // members shrink to four.
  EXPECT_EQ(DumpJson(TokenResponseToJson({"a.b.c", "", "Bearer", 300, "", 0, "x"})),
            R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":300,"scope":"x"})");
  EXPECT_EQ(DumpJson(TokenResponseToJson({})), "{}");
}

TEST(TokenResponseTest, ReadsItsOwnJsonBack) {
  Result<TokenResponse> read =
      TokenResponseFromJson(nlohmann::json::parse(TokenResponseToJson(kFull).dump()));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, kFull);
  EXPECT_EQ(*TokenResponseFromJson(nlohmann::json::object()), TokenResponse{});

  // Nothing is coerced: 9223372036854775808 is one past the largest signed 64-bit value.
  for (const char* bad : {R"([])", R"({"access_token":1})", R"({"expires_in":"300"})",
                          R"({"expires_in":1.5})", R"({"expires_in":9223372036854775808})"}) {
    EXPECT_FALSE(TokenResponseFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace quillora::core
