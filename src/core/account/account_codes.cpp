/*
 * Makes random codes together with their encrypted form, tests whether a code has outlived its
 * lifetime, and lower-cases ASCII letters. A code is returned only when both generation and
 * encryption succeed.
 */
#include "core/account/account_codes.hpp"

#include "security/crypto.hpp"

namespace quillora::core {

Result<IssuedCode> IssueCode(const Random& random, std::size_t length,
                             std::string_view aesEncryptionKey) {
  IssuedCode issued;
  issued.Code = security::GenerateSecureRandomString(random, length);
  // A failed random source is recognised by the wrong length, so this test has to come before the
  // code is encrypted.
  if (issued.Code.size() != length) {
    return Fail("unable to generate a code: the random source failed");
  }
  auto encrypted = security::EncryptText(issued.Code, aesEncryptionKey);
  if (!encrypted) {
    return Fail(encrypted.error().Wrap("unable to encrypt the code"));
  }
  issued.Encrypted = std::move(*encrypted);
  return issued;
}

bool CodeHasExpired(const std::optional<TimePoint>& issuedAt, std::chrono::seconds lifetime,
                    TimePoint now) {
  // The comparison is strict: a code issued at 12:00:00 for 300 seconds still counts at 12:05:00
  // exactly.
  return !issuedAt || *issuedAt + lifetime < now;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace quillora::core
