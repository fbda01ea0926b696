#include <cerrno>
#include <cstring>
#include <memory>

#include <crypt.h>
#include <openssl/crypto.h>

#include "common/hex.hpp"
#include "security/crypto.hpp"

namespace quillora::security {

namespace {

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr int kBcryptCost = 10;

// Over 32 KiB, so it lives per thread rather than on (possibly small) worker stacks, and is
// allocated on a thread's first hash: as a thread_local object it would be part of every
// thread's static TLS block, which is zeroed (so made resident) for each of the server's
// threads, most of which never hash a password.
crypt_data& ThreadCryptData() {
  thread_local std::unique_ptr<crypt_data> data;
  if (!data) {
    data = std::make_unique<crypt_data>();
  }
  return *data;
}

}  // namespace

Result<std::string> HashString(std::string_view text) {
  const std::string digest = Sha256(text);
  if (digest.size() != 32) {
    return Fail("unable to hash: SHA-256 failed");
  }
  return HexEncode(digest);
}

Result<std::string> HashPassword(std::string_view password) {
  // libxcrypt would silently hash only the first 72 bytes.
  if (password.size() > kMaxPasswordBytes) {
    return Fail("unable to hash: bcrypt: password length exceeds 72 bytes");
  }
  // crypt() reads a C string; a NUL would cut the password short without notice.
  if (password.find('\0') != std::string_view::npos) {
    return Fail("unable to hash: bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail("unable to hash: bcrypt: unable to generate salt: " +
                std::string(std::strerror(errno)));
  }
  const std::string pw(password);
  crypt_data& data = ThreadCryptData();
  std::memset(&data, 0, sizeof data);
  const char* hashed = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  if (hashed == nullptr || hashed[0] == '*') {
    return Fail("unable to hash: bcrypt: " + std::string(std::strerror(errno)));
  }
  std::string result(hashed);
  OPENSSL_cleanse(&data, sizeof data);
  return result;
}

bool VerifyPasswordHash(std::string_view storedHash, std::string_view password) {
  if (storedHash.empty() || storedHash.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  // Only bcrypt hashes are ever stored; any other method (or the empty "setting" crypt
  // accepts as DES) is treated as malformed.
  if (storedHash.size() < 4 || storedHash[0] != '$' || storedHash[1] != '2' ||
      storedHash[3] != '$') {
    return false;
  }
  const std::string hash(storedHash);
  const std::string pw(password);
  crypt_data& data = ThreadCryptData();
  std::memset(&data, 0, sizeof data);
  const char* computed = crypt_rn(pw.c_str(), hash.c_str(), &data, sizeof data);
  const bool ok = computed != nullptr && computed[0] != '*' && ConstantTimeEquals(computed, hash);
  OPENSSL_cleanse(&data, sizeof data);
  return ok;
}

}  // namespace quillora::security
