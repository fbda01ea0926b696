/*
 * Makes random text by filling a string from a Random and mapping each byte onto an alphabet; the
 * overloads without a source use SystemRandomSource. It also derives the PKCE challenge.
 */
#include <string>

#include "security/crypto.hpp"

namespace quillora::security {

namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.";
static_assert(kAlphabet.size() == 65);

std::string MapRandomBytes(const Random& random, std::size_t length, std::string_view alphabet) {
  std::string out(length, '\0');
  if (!random.Bytes(out.data(), length)) {
    return {};
  }
  // Plain modulo, so values stay comparable with those made before; the small bias is accepted.
  for (char& c : out) {
    // Byte 200 gives index 5 in kAlphabet, the character "5". Where char is signed, leaving out
    // the cast would turn such a byte into a huge size_t and could pick another character.
    c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  }
  return out;
}

}  // namespace

const Random& SystemRandomSource() {
  static const SystemRandom source;
  return source;
}

std::string GenerateSecureRandomString(const Random& random, std::size_t length) {
  return MapRandomBytes(random, length, kAlphabet);
}

std::string GenerateSecureRandomString(std::size_t length) {
  return GenerateSecureRandomString(SystemRandomSource(), length);
}

std::string GenerateRandomNumbers(const Random& random, std::size_t length) {
  return MapRandomBytes(random, length, "0123456789");
}

std::string GenerateRandomNumbers(std::size_t length) {
  return GenerateRandomNumbers(SystemRandomSource(), length);
}

std::string GeneratePKCECodeChallenge(std::string_view codeVerifier) {
  // The raw 32-byte digest is encoded, not its hex form, so the result has 43 characters.
  return Base64UrlEncode(Sha256(codeVerifier));
}

}  // namespace quillora::security
