/*
 * Encrypts and decrypts with AES-256-CTR, carrying the random IV in front of the ciphertext. Both
 * public functions check the key size and then run the same Apply, because in counter mode
 * decryption is the same XOR with the key stream as encryption. A wrong key of the right size
 * gives garbled text, not an error.
 */
#include "security/aes_ctr.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

#include "security/crypto.hpp"
#include "security/openssl_util.hpp"

namespace quillora::security {

namespace {

// OpenSSL reads 32 key bytes and 16 IV bytes without being told their lengths, so callers must
// have checked both.
Result<std::string> Apply(std::string_view key, const unsigned char* iv, std::string_view in) {
  detail::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
    return Fail("unable to run AES-CTR: " + detail::TakeOpensslError("cipher set-up failed"));
  }
  std::string out(in.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  while (!in.empty()) {
    // EVP takes int lengths, so long input goes in slices; the context carries the counter from
    // one to the next.
    const int n = static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX / 2));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst, &written,
                          reinterpret_cast<const unsigned char*>(in.data()), n) != 1) {
      return Fail("unable to run AES-CTR: " + detail::TakeOpensslError("cipher failed"));
    }
    // Counter mode has no padding: each slice yields as many bytes as it takes, so out fits
    // exactly.
    dst += written;
    in.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

Status CheckKey(std::string_view key) {
  if (key.size() != kAesCtrKeySize) {
    return Fail("AES-CTR key must have 32 bytes, but it has " + std::to_string(key.size()) +
                " bytes");
  }
  return {};
}

}  // namespace

Result<std::string> EncryptAesCtr(std::string_view key, std::string_view plain) {
  if (auto ok = CheckKey(key); !ok) {
    return Fail(ok.error());
  }
  unsigned char iv[kAesCtrIvSize];
  if (!RandomBytes(iv, sizeof iv)) {
    return Fail("unable to read from the secure random source: " +
                detail::TakeOpensslError("no entropy"));
  }
  auto body = Apply(key, iv, plain);
  if (!body) {
    return body;
  }
  return std::string(reinterpret_cast<const char*>(iv), sizeof iv) + *body;
}

Result<std::string> DecryptAesCtr(std::string_view key, std::string_view ivAndCiphertext) {
  if (auto ok = CheckKey(key); !ok) {
    return Fail(ok.error());
  }
  // Exactly 16 bytes is accepted and decrypts to an empty string.
  if (ivAndCiphertext.size() < kAesCtrIvSize) {
    return Fail("AES-CTR input is shorter than its IV");
  }
  return Apply(key, reinterpret_cast<const unsigned char*>(ivAndCiphertext.data()),
               ivAndCiphertext.substr(kAesCtrIvSize));
}

}  // namespace quillora::security
