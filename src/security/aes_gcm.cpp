/*
 * Encrypts and decrypts text with AES-256-GCM, keeping nonce, ciphertext and tag in a single
 * string. EncryptText allocates that layout up front and has each part written into place;
 * DecryptText cuts it apart and hands out the plain text only once the tag has been verified. Both
 * check sizes before using OpenSSL and pass their data through CipherUpdate.
 */
#include <algorithm>
#include <climits>
#include <string>

#include <openssl/evp.h>

#include "security/crypto.hpp"
#include "security/openssl_util.hpp"

namespace quillora::security {

namespace {

constexpr std::size_t kKeySize = 32;
// 12 bytes is OpenSSL's default IV length for GCM, so no call has to set it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kAuthenticationFailed[] = "cipher: message authentication failed";

std::string KeySizeMessage(std::size_t size) {
  return "encryption key must have 32 bytes, but it has " + std::to_string(size) + " bytes";
}

using detail::Owned;

// EVP takes int lengths; feed longer inputs in slices.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, unsigned char* out) {
  while (!in.empty()) {
    const int n = static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX / 2));
    int written = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, src, n)
                           : EVP_DecryptUpdate(ctx, out, &written, src, n);
    if (ok != 1) {
      return false;
    }
    out += written;
    in.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> EncryptText(std::string_view plainText, std::string_view key) {
  if (plainText.empty()) {
    return Fail("text to encrypt is empty");
  }
  if (key.size() != kKeySize) {
    return Fail(KeySizeMessage(key.size()));
  }
  // Five bytes of text need 12 + 5 + 16 = 33: the nonce at 0, the ciphertext at 12 and the tag at
  // 17.
  std::string out(kNonceSize + plainText.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // GCM breaks down when a nonce repeats under the same key, so each call draws a new one. Equal
  // texts therefore encrypt differently.
  if (!RandomBytes(nonce, kNonceSize)) {
    return Fail("unable to read from the secure random source: " +
                detail::TakeOpensslError("no entropy"));
  }
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int finalLen = 0;
  // The order matters, and the chain stops at the first failure: the tag can be fetched only after
  // the final call. That call writes no bytes in GCM, so pointing it at the tag's place is
  // harmless.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      !CipherUpdate(ctx.get(), true, plainText, nonce + kNonceSize) ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + plainText.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          nonce + kNonceSize + plainText.size()) != 1) {
    return Fail("unable to encrypt: " + detail::TakeOpensslError("AES-GCM failed"));
  }
  return out;
}

Result<std::string> DecryptText(std::string_view encrypted, std::string_view key) {
  if (encrypted.empty()) {
    return Fail("encrypted text is empty");
  }
  if (key.size() != kKeySize) {
    return Fail(KeySizeMessage(key.size()));
  }
  // Below 12 bytes there is not even a nonce, which gets its own message; 12 to 27 bytes fail as
  // unauthenticated.
  if (encrypted.size() < kNonceSize) {
    return Fail("encrypted text is too short");
  }
  // Anything without room for a tag cannot authenticate; it gets the same answer as a bad tag.
  if (encrypted.size() < kNonceSize + kTagSize) {
    return Fail(kAuthenticationFailed);
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(encrypted.data());
  const std::string_view body =
      encrypted.substr(kNonceSize, encrypted.size() - kNonceSize - kTagSize);
  // A copy, because the control call below takes a non-const pointer.
  std::string tag(encrypted.substr(encrypted.size() - kTagSize));
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The expected tag has to be set before the final call, which does the comparison.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      !CipherUpdate(ctx.get(), false, body, out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return Fail("unable to decrypt: " + detail::TakeOpensslError("AES-GCM failed"));
  }
  int finalLen = 0;
  // Until this succeeds, plain holds unverified bytes and must not be returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out + body.size(), &finalLen) != 1) {
    // The returned text is dropped, so a bad tag reads the same as input too short for one.
    detail::TakeOpensslError("");
    return Fail(kAuthenticationFailed);
  }
  return plain;
}

}  // namespace quillora::security
