#include "security/aes_ctr.hpp"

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

const std::string kKey(32, 'e');

TEST(AesCtrTest, RoundTripsWithAFreshIv) {
  for (std::size_t n : {0u, 1u, 16u, 17u, 1000u}) {
    const std::string plain(n, 'p');
    auto encrypted = EncryptAesCtr(kKey, plain);
    ASSERT_TRUE(encrypted) << encrypted.error().Message();
    ASSERT_EQ(encrypted->size(), kAesCtrIvSize + n);
    auto decrypted = DecryptAesCtr(kKey, *encrypted);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plain);
  }
  auto a = EncryptAesCtr(kKey, "same");
  auto b = EncryptAesCtr(kKey, "same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, kAesCtrIvSize), b->substr(0, kAesCtrIvSize));
}

// NIST SP 800-38A F.5.5, first block: the IV is the initial counter block.
TEST(AesCtrTest, MatchesTheNistVector) {
  const std::string key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto plain = DecryptAesCtr(key, iv + Hex("601ec313775789a5b7a7f504bbf3d228"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Hex("6bc1bee22e409f96e93d7e117393172a"));
}

TEST(AesCtrTest, RejectsBadKeysAndShortInput) {
  auto shortKey = EncryptAesCtr(std::string(16, 'k'), "x");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Message(), "AES-CTR key must have 32 bytes, but it has 16 bytes");
  EXPECT_FALSE(DecryptAesCtr(std::string(31, 'k'), std::string(20, 'x')));
  auto tooShort = DecryptAesCtr(kKey, std::string(15, 'x'));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().Message(), "AES-CTR input is shorter than its IV");
}

}  // namespace
}  // namespace quillora::security
