/*
 * Checks Base32 coding and time-based codes against the RFC vectors. GenerateTotp takes the raw
 * secret while ValidateTotp takes its Base32 text, so the two seed constants must stay the same
 * secret; the Base32 table ties them together with a row of its own.
 */
#include "security/totp.hpp"

#include <string>

#include <gtest/gtest.h>

#include "security/base32.hpp"
#include "security/crypto.hpp"

namespace quillora::security {
namespace {

// The SHA-1 seed of RFC 6238 appendix B, raw and in Base32.
const std::string kSeed = "12345678901234567890";
const std::string kSeedBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Base32Test, MatchesRfc4648WithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"f", "MY"},           {"fo", "MZXQ"},           {"foo", "MZXW6"},     {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}, {kSeed, kSeedBase32},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base32Encode(bytes), text);
    EXPECT_EQ(Base32Decode(text).value(), bytes) << text;
  }
  // Decoding accepts padding although the encodings above carry none.
  EXPECT_EQ(Base32Decode("MZXW6YQ=").value(), "foob");
  EXPECT_FALSE(Base32Decode("MZ!W6"));
  EXPECT_FALSE(Base32Decode("MZ1W6"));

  std::string secret(kTotpSecretBytes, '\0');
  ASSERT_TRUE(RandomBytes(secret.data(), secret.size()));
  const std::string encoded = Base32Encode(secret);
  // Without padding, 32 characters of five bits are 160 bits, which fits only a 20-byte secret.
  EXPECT_EQ(encoded.size(), 32u);
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(Base32Decode(encoded).value(), secret);
}

// RFC 6238 appendix B lists 8-digit codes; a 6-digit code is their last six digits.
TEST(TotpTest, MatchesRfc6238Sha1Vectors) {
  const std::pair<std::int64_t, std::string> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : vectors) {
    auto generated = GenerateTotp(kSeed, time);
    ASSERT_TRUE(generated) << generated.error().Message();
    // Leading zeros count: 07081804 must give the string 081804.
    EXPECT_EQ(*generated, code.substr(2)) << time;
    EXPECT_TRUE(ValidateTotp(kSeedBase32, code.substr(2), time)) << time;
  }
}

TEST(TotpTest, AcceptsOneStepEitherWay) {
  const std::int64_t now = 1111111111;
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  // With 30-second steps, now lies one second into step 37037037, so the offsets land exactly one
  // or two steps away.
  const Case cases[] = {{-60, false}, {-30, true}, {0, true}, {30, true}, {60, false}};
  for (const Case& c : cases) {
    const std::string code = GenerateTotp(kSeed, now + c.offset).value();
    EXPECT_EQ(ValidateTotp(kSeedBase32, code, now), c.accepted) << c.offset;
  }
  // The code is right for now, but the secret differs in its last character, is undecodable, or is
  // empty.
  EXPECT_FALSE(ValidateTotp("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJA", "050471", now));
  EXPECT_FALSE(ValidateTotp("not base32!", "050471", now));
  EXPECT_FALSE(ValidateTotp("", "050471", now));
}

TEST(TotpTest, RejectsCodesThatAreNotSixDigits) {
  const std::int64_t now = 1111111111;  // the code is 050471
  // Several entries would pass a numeric comparison: "+50471" and " 050471" both parse to the same
  // number as the code.
  for (const std::string code :
       {"", "05047", "0504710", "14050471", "05047a", " 050471", "050471 ", "+50471"}) {
    EXPECT_FALSE(ValidateTotp(kSeedBase32, code, now)) << "'" << code << "'";
  }
}

}  // namespace
}  // namespace quillora::security
