/*
 * Checks the typed claim getters of JwtToken on tokens built in memory, with no parsing or
 * signing. Each case puts a JSON object into Claims and reads it back through a getter. A claim
 * that is absent or of the wrong JSON type gives an empty answer, never an error, so callers
 * cannot tell the two apart.
 */
#include "core/token/jwt_token.hpp"

#include <gtest/gtest.h>

#include "security/crypto.hpp"

namespace quillora::core {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

JwtToken WithClaims(Json claims) {
  JwtToken token;
  token.SignatureIsValid = true;
  token.Claims = std::move(claims);
  return token;
}

// Claims is unset here, not an empty object, so each getter has to test for it before looking up a
// name.
TEST(JwtTokenTest, TokenWithoutClaimsAnswersEmpty) {
  const JwtToken token;
  EXPECT_EQ(token.GetStringClaim("sub"), "");
  EXPECT_FALSE(token.GetTimeClaim("exp"));
  EXPECT_FALSE(token.GetBoolClaim("email_verified"));
  EXPECT_TRUE(token.GetAudience().empty());
  EXPECT_TRUE(token.GetAddressClaim().empty());
  EXPECT_FALSE(token.HasScope("openid"));
  EXPECT_FALSE(token.GetAcrLevel());
  EXPECT_FALSE(token.IsNonceValid(""));
  EXPECT_FALSE(token.IsNonceValid("n"));
}

TEST(JwtTokenTest, StringAndBoolClaimsIgnoreOtherTypes) {
  const JwtToken token =
      WithClaims({{"sub", "s"}, {"num", 1}, {"yes", true}, {"no", false}, {"text", "true"}});
  EXPECT_EQ(token.GetStringClaim("sub"), "s");
  EXPECT_EQ(token.GetStringClaim("num"), "");
  EXPECT_EQ(token.GetStringClaim("missing"), "");
  EXPECT_EQ(token.GetBoolClaim("yes"), true);
  EXPECT_EQ(token.GetBoolClaim("no"), false);
  EXPECT_FALSE(token.GetBoolClaim("text"));
  EXPECT_FALSE(token.GetBoolClaim("missing"));
}

// The fraction is cut towards zero: -1.9 gives -1, where rounding down would give -2. The value
// 1e300 is a valid JSON number but too large for a count of seconds, so it has to be refused
// before any conversion to an integer.
TEST(JwtTokenTest, TimeClaimDropsTheFraction) {
  const JwtToken token = WithClaims({{"offline_access_max_lifetime", 1700003600},
                                     {"fraction", 1700000000.9},
                                     {"negative", -1.9},
                                     {"text", "1700000000"},
                                     {"huge", 1e300}});
  EXPECT_EQ(token.GetTimeClaim("offline_access_max_lifetime"), TimePoint(seconds(1700003600)));
  EXPECT_EQ(token.GetTimeClaim("fraction"), TimePoint(seconds(1700000000)));
  EXPECT_EQ(token.GetTimeClaim("negative"), TimePoint(seconds(-1)));
  EXPECT_FALSE(token.GetTimeClaim("text"));
  EXPECT_FALSE(token.GetTimeClaim("huge"));
  EXPECT_FALSE(token.GetTimeClaim("missing"));
}

// A single text becomes a list of one. One element of another type voids the whole list: "a" next
// to 1 gives nothing, not just "a".
TEST(JwtTokenTest, AudienceIsAListOfTexts) {
  using List = std::vector<std::string>;
  EXPECT_EQ(WithClaims({{"aud", "client"}}).GetAudience(), List{"client"});
  EXPECT_EQ(WithClaims({{"aud", {"authserver", "backend"}}}).GetAudience(),
            (List{"authserver", "backend"}));
  EXPECT_EQ(WithClaims({{"aud", Json::array()}}).GetAudience(), List{});
  EXPECT_EQ(WithClaims({{"aud", {"a", 1}}}).GetAudience(), List{});
  EXPECT_EQ(WithClaims({{"aud", 1}}).GetAudience(), List{});
}

TEST(JwtTokenTest, AddressClaimNeedsAnObjectOfTexts) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(WithClaims({{"address", {{"locality", "Lyon"}, {"country", "FR"}}}}).GetAddressClaim(),
            (Map{{"country", "FR"}, {"locality", "Lyon"}}));
  EXPECT_EQ(WithClaims({{"address", "Lyon"}}).GetAddressClaim(), Map{});
  EXPECT_EQ(WithClaims({{"address", {{"locality", 1}}}}).GetAddressClaim(), Map{});
}

// The scope is a text split at blanks, so neither the prefix open nor the two-word text matches an
// element. An array-valued scope grants nothing.
TEST(JwtTokenTest, HasScopeMatchesWholeElements) {
  const JwtToken token = WithClaims({{"scope", "openid profile"}});
  EXPECT_TRUE(token.HasScope("openid"));
  EXPECT_TRUE(token.HasScope("profile"));
  EXPECT_FALSE(token.HasScope("open"));
  EXPECT_FALSE(token.HasScope("openid profile"));
  EXPECT_FALSE(WithClaims({{"scope", {"openid"}}}).HasScope("openid"));
}

// The first level's text is a prefix of the third's, so the whole value has to be compared, and in
// exact letter case.
TEST(JwtTokenTest, AcrLevelOnlyForTheThreeLevels) {
  EXPECT_EQ(WithClaims({{"acr", "urn:quillora:pwd"}}).GetAcrLevel(), data::AcrLevel::Level1);
  EXPECT_EQ(WithClaims({{"acr", "urn:quillora:pwd:otp_mandatory"}}).GetAcrLevel(),
            data::AcrLevel::Level3);
  EXPECT_FALSE(WithClaims({{"acr", "urn:quillora:PWD"}}).GetAcrLevel());
  EXPECT_FALSE(WithClaims({{"acr", 1}}).GetAcrLevel());
}

// The claim holds the digest and the caller passes the plain nonce, which is hashed before
// comparing. Passing the digest itself fails because it is hashed again. An empty nonce is refused
// even when the claim is empty too.
TEST(JwtTokenTest, NonceIsComparedWithItsDigest) {
  const JwtToken token = WithClaims({{"nonce", *security::HashString("n-0S6_WzA2Mj")}});
  EXPECT_TRUE(token.IsNonceValid("n-0S6_WzA2Mj"));
  EXPECT_FALSE(token.IsNonceValid("n-0S6_WzA2Mk"));
  EXPECT_FALSE(token.IsNonceValid(*security::HashString("n-0S6_WzA2Mj")));
  EXPECT_FALSE(token.IsNonceValid(""));
  EXPECT_FALSE(WithClaims({{"nonce", ""}}).IsNonceValid(""));
}

}  // namespace
}  // namespace quillora::core
