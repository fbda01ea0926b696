/*
 * Takes a token response through its session value and the encrypted session codec and back, then
 * checks that values of the wrong shape yield no response.
 */
#include "server/token_session_value.hpp"

#include <gtest/gtest.h>

namespace quillora::server {
namespace {

const core::TokenResponse kFull{"a.b.c", "d.e.f", "Bearer", 300, "g.h.i", 3600, "openid profile"};

TEST(TokenResponseTest, TravelsThroughTheSessionCodec) {
  ManualClock clock(TimePoint(std::chrono::seconds(1700000000)));
  Result<session::ValueCodec> codec =
      session::ValueCodec::Create({{std::string(64, 'a'), std::string(32, 'e')}}, clock);
  ASSERT_TRUE(codec);
  Result<std::string> encoded =
      codec->EncodeValues("quillora", {{"Jwt", ToSessionValue(kFull)}, {"State", "s"}});
  ASSERT_TRUE(encoded) << encoded.error().Message();
  Result<session::Values> values = codec->DecodeValues("quillora", *encoded);
  ASSERT_TRUE(values) << values.error().Message();

  EXPECT_EQ(TokenResponseFromSessionValue(values->at("Jwt")), kFull);
  // Three ways to be refused: a plain string instead of a record, a record with another type name,
  // and the right type name with text where expires_in needs a number.
  EXPECT_FALSE(TokenResponseFromSessionValue(values->at("State")));
  EXPECT_FALSE(TokenResponseFromSessionValue(session::Record{"AuthContext", {}}));
  EXPECT_FALSE(
      TokenResponseFromSessionValue(session::Record{"TokenResponse", {{"expires_in", "soon"}}}));
}

}  // namespace
}  // namespace quillora::server
