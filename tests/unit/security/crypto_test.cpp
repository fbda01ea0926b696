#include "security/crypto.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillora::security {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

const std::string kKey(32, 'k');
constexpr char kAuthFailed[] = "cipher: message authentication failed";

TEST(EncryptTextTest, OneCharacterRoundTripsAndEveryAlteredByteFails) {
  auto encrypted = EncryptText("x", kKey);
  ASSERT_TRUE(encrypted) << encrypted.error().Message();
  ASSERT_EQ(encrypted->size(), 29u);
  auto decrypted = DecryptText(*encrypted, kKey);
  ASSERT_TRUE(decrypted) << decrypted.error().Message();
  EXPECT_EQ(*decrypted, "x");

  for (std::size_t i = 0; i < encrypted->size(); ++i) {
    std::string altered = *encrypted;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    auto result = DecryptText(altered, kKey);
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().Message(), kAuthFailed);
  }
  auto wrongKey = DecryptText(*encrypted, std::string(32, 'j'));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().Message(), kAuthFailed);
}

TEST(EncryptTextTest, UsesAFreshNonceEachTime) {
  auto a = EncryptText("same text", kKey);
  auto b = EncryptText("same text", kKey);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
}

// Stored values must stay readable: the layout is nonce || ciphertext || tag with no AAD
// (NIST GCM test case 14: zero key, zero nonce, one zero block).
TEST(DecryptTextTest, ReadsTheStandardLayout) {
  const std::string stored = std::string(12, '\0') + Hex("cea7403d4d606b6e074ec5d3baf39d18") +
                             Hex("d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = DecryptText(stored, std::string(32, '\0'));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, std::string(16, '\0'));
}

TEST(EncryptTextTest, ErrorsComeInTheirOrder) {
  struct Case {
    bool encrypt;
    std::string input;
    std::string key;
    std::string message;
  };
  const std::string sixteen(16, 'k');
  const Case cases[] = {
      {true, "", sixteen, "text to encrypt is empty"},
      {true, "a", sixteen, "encryption key must have 32 bytes, but it has 16 bytes"},
      {true, "a", "", "encryption key must have 32 bytes, but it has 0 bytes"},
      {false, "", sixteen, "encrypted text is empty"},
      {false, std::string(11, 'x'), sixteen,
       "encryption key must have 32 bytes, but it has 16 bytes"},
      {false, std::string(11, 'x'), kKey, "encrypted text is too short"},
  };
  for (const Case& c : cases) {
    auto result = c.encrypt ? EncryptText(c.input, c.key) : DecryptText(c.input, c.key);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().Message(), c.message);
  }
  for (std::size_t n = 12; n <= 27; ++n) {
    auto result = DecryptText(std::string(n, 'x'), kKey);
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error().Message(), kAuthFailed) << n;
  }
}

TEST(HashStringTest, IsLowerCaseHexSha256) {
  EXPECT_EQ(HashString("").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashString("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashPasswordTest, ProducesBcryptCostTenThatVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(VerifyPasswordHash(*hash, "correct horse"));
  EXPECT_FALSE(VerifyPasswordHash(*hash, "correct horsE"));
  EXPECT_FALSE(VerifyPasswordHash(*hash, ""));
  EXPECT_NE(*hash, HashPassword("correct horse").value());
}

TEST(HashPasswordTest, RefusesMoreThan72Bytes) {
  const std::string limit(72, 'p');
  auto hash = HashPassword(limit);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(VerifyPasswordHash(*hash, limit));

  auto refused = HashPassword(limit + "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unable to hash: bcrypt: password length exceeds 72 bytes");
}

// crypt() stops at a NUL, so such a password would be stored as a shorter one.
TEST(HashPasswordTest, RefusesEmbeddedNul) {
  const std::string withNul("ab\0cd", 5);
  EXPECT_FALSE(HashPassword(withNul));
  auto hash = HashPassword("ab");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(VerifyPasswordHash(*hash, withNul));
}

TEST(VerifyPasswordHashTest, AcceptsHashesOfOtherBcryptImplementations) {
  // The well-known "U*U" vector, under the prefixes that different implementations write.
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash =
        std::string(prefix) + "05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    EXPECT_TRUE(VerifyPasswordHash(hash, "U*U")) << prefix;
    EXPECT_FALSE(VerifyPasswordHash(hash, "U*U*")) << prefix;
  }
}

TEST(VerifyPasswordHashTest, MalformedHashesAreFalse) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  for (const std::string& stored : {
           std::string(),
           std::string("U*U"),
           std::string("*0"),
           std::string("$2a$10$short"),
           good.substr(0, 59),
           good + "x",
           std::string("abZ8yeMZ3WUGo"),  // DES, which crypt() would otherwise accept
           std::string("$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0"),
       }) {
    EXPECT_FALSE(VerifyPasswordHash(stored, "U*U")) << stored;
  }
}

TEST(RandomTest, SecureRandomStringUsesTheWholeAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.";
  const std::string s = GenerateSecureRandomString(60);
  ASSERT_EQ(s.size(), 60u);
  EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
  EXPECT_NE(s, GenerateSecureRandomString(60));
  EXPECT_EQ(GenerateSecureRandomString(0), "");

  // Every character has a chance of at least 3/256 per position; missing one in 20000 draws
  // would take odds of about e^-234.
  const std::string many = GenerateSecureRandomString(20000);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()),
            std::set<char>(alphabet.begin(), alphabet.end()));
}

TEST(RandomTest, RandomNumbersAreDigits) {
  const std::string digits = GenerateRandomNumbers(6);
  ASSERT_EQ(digits.size(), 6u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  const std::string many = GenerateRandomNumbers(2000);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 10u);
}

TEST(PkceTest, MatchesRfc7636AppendixB) {
  EXPECT_EQ(GeneratePKCECodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(GeneratePKCECodeChallenge("").size(), 43u);
}

TEST(PrimitivesTest, HmacSha256MatchesRfc4231) {
  EXPECT_EQ(HmacSha256("Jefe", "what do ya want for nothing?"),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
  EXPECT_EQ(Sha256(""), Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(PrimitivesTest, Base64CodecsRoundTripAndRejectMalformedText) {
  const std::string bytes(
      "\xfb\xff\x00"
      "a",
      4);
  EXPECT_EQ(Base64Encode(bytes), "+/8AYQ==");
  EXPECT_EQ(Base64UrlEncode(bytes), "-_8AYQ");
  EXPECT_EQ(Base64Decode("+/8AYQ==").value(), bytes);
  EXPECT_EQ(Base64UrlDecode("-_8AYQ").value(), bytes);
  EXPECT_EQ(Base64UrlDecode("-_8AYQ==").value(), bytes);
  for (const char* bad : {"+/8AYQ", "-_8AYQ==", "ab$d", "a==="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"+/8AYQ", "abcde", "ab$d"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

TEST(PrimitivesTest, ConstantTimeEqualsComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

}  // namespace
}  // namespace quillora::security
