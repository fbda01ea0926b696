/*
 * Checks the making of a one-time-password secret: the key URI text, the Base32 secret and the PNG
 * picture of the URI. A FunctionRandom over CountingBytes replaces the random source, so
 * CountingSecret can work out the expected secret separately and the picture can be compared byte
 * for byte. One test keeps the default source to see that secrets differ, and the last covers bad
 * inputs and a failing source.
 */
#include "core/otp/otp_secret_generator.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "security/base32.hpp"
#include "security/crypto.hpp"
#include "security/qr.hpp"
#include "support/random_sources.hpp"

namespace quillora::core {
namespace {

// Bytes 0, 1, 2, ... so the secret is known in advance.
bool CountingBytes(void* out, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(i);
  }
  return true;
}

std::string CountingSecret() {
  // Twenty bytes are 160 bits, which at 5 bits a character make exactly 32 Base32 characters with
  // no padding.
  std::string raw(20, '\0');
  CountingBytes(raw.data(), raw.size());
  return security::Base32Encode(raw);
}

data::User Ana() {
  data::User user;
  user.Id = 7;
  user.Email = "ana@example.com";
  return user;
}

data::Settings Named(std::string appName) {
  data::Settings settings;
  settings.AppName = std::move(appName);
  return settings;
}

// Reads four bytes, the highest first. The cast matters where char is signed: a byte of 0x80 or
// more would otherwise widen to a negative number and set all the upper bits.
std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  }
  return v;
}

TEST(OTPKeyURITest, ListsParametersByNameAndEncodesBlanksAsPercent20) {
  EXPECT_EQ(BuildOTPKeyURI("My Quillora App", "ana+test@example.com", "GEZDGNBV"),
            "otpauth://totp/My%20Quillora%20App:ana%2Btest%40example.com"
            "?algorithm=SHA1&digits=6&issuer=My%20Quillora%20App&period=30&secret=GEZDGNBV");
  // Reserved characters in the issuer have to be escaped: a raw colon would look like the
  // separator before the account, and a raw & would start another parameter.
  EXPECT_EQ(BuildOTPKeyURI("Q&A:x", "a b", "S"),
            "otpauth://totp/Q%26A%3Ax:a%20b?algorithm=SHA1&digits=6&issuer=Q%26A%3Ax&period=30"
            "&secret=S");
}

TEST(OTPSecretGeneratorTest, SecretIsBase32OfTwentyRandomBytesAndTheImageShowsTheKeyURI) {
  const quillora::testing::FunctionRandom counting(CountingBytes);
  const OTPSecretGenerator generator(counting);
  const data::User user = Ana();
  auto secret = generator.GenerateOTPSecret(&user, Named("My App"));
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(secret->SecretKey, CountingSecret());
  EXPECT_EQ(secret->SecretKey.size(), 32u);

  const std::string png = security::Base64Decode(secret->Base64Image).value();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The width comes after the 8-byte signature, the 4-byte chunk length and the 4-byte type, at 8
  // + 4 + 4 = 16, and the height at 20. The size check above keeps these reads inside the string.
  EXPECT_EQ(BigEndian(png, 16), 180u);
  EXPECT_EQ(BigEndian(png, 20), 180u);
  // Same encoder, same text, same picture: the image holds exactly this URI.
  EXPECT_EQ(png,
            security::QrCodePng(BuildOTPKeyURI("My App", "ana@example.com", CountingSecret()), 180)
                .value());
}

TEST(OTPSecretGeneratorTest, EveryCallDrawsANewSecret) {
  const OTPSecretGenerator generator;
  const data::User user = Ana();
  const auto first = generator.GenerateOTPSecret(&user, Named("Quillora")).value();
  const auto second = generator.GenerateOTPSecret(&user, Named("Quillora")).value();
  EXPECT_NE(first.SecretKey, second.SecretKey);
  EXPECT_EQ(first.SecretKey.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
            std::string::npos);
}

TEST(OTPSecretGeneratorTest, Failures) {
  const quillora::testing::FunctionRandom counting(CountingBytes);
  const OTPSecretGenerator generator(counting);
  const data::User user = Ana();
  data::User noEmail = Ana();
  noEmail.Email.clear();

  auto nil = generator.GenerateOTPSecret(nullptr, Named("Quillora"));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "unable to generate the OTP secret because the user is nil");

  auto noIssuer = generator.GenerateOTPSecret(&user, Named(""));
  ASSERT_FALSE(noIssuer);
  // Calling rfind with position 0 tests for a prefix, leaving the wording after the colon open.
  EXPECT_EQ(noIssuer.error().Message().rfind("unable to generate otp for user id 7: ", 0), 0u);

  auto noAccount = generator.GenerateOTPSecret(&noEmail, Named("Quillora"));
  ASSERT_FALSE(noAccount);
  EXPECT_EQ(noAccount.error().Message().rfind("unable to generate otp for user id 7: ", 0), 0u);

  // A random source that reports failure must fail the call rather than yield a secret from
  // unfilled bytes.
  const quillora::testing::FunctionRandom failing([](void*, std::size_t) { return false; });
  const OTPSecretGenerator broken(failing);
  EXPECT_FALSE(broken.GenerateOTPSecret(&user, Named("Quillora")));
}

}  // namespace
}  // namespace quillora::core
