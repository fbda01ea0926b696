/*
 * Wraps OpenSSL's random, digest, HMAC and comparison calls, and implements Base64 in its standard
 * and URL forms. The URL encoder rewrites the standard encoder's output, while both decoders share
 * DecodeBase64 and differ in alphabet and in whether padding must be present. Nothing is kept
 * between calls.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "security/crypto.hpp"

namespace quillora::security {

bool RandomBytes(void* out, std::size_t length) {
  if (length == 0) {
    return true;
  }
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Unequal lengths return early; for equal lengths the time taken does not depend on where the
  // contents differ.
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, so 4 bytes give 8. EVP_EncodeBlock also
  // writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return out;
}

namespace {

int DecodeChar(char c, bool url) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (url ? c == '-' : c == '+')
    return 62;
  if (url ? c == '_' : c == '/')
    return 63;
  return -1;
}

Result<std::string> DecodeBase64(std::string_view text, bool url, bool paddingRequired) {
  std::size_t len = text.size();
  std::size_t pad = 0;
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (paddingRequired && (text.size() % 4) != 0) {
    return Fail("illegal base64 data: bad length");
  }
  if (!paddingRequired && pad > 0 && (text.size() % 4) != 0) {
    return Fail("illegal base64 data: bad padding");
  }
  // Padding is already off here; a lone last character carries six bits, too few for a byte.
  if (len % 4 == 1) {
    return Fail("illegal base64 data: bad length");
  }
  std::string out;
  out.reserve(len * 3 / 4);
  unsigned int acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = DecodeChar(text[i], url);
    if (v < 0) {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    // For "YWI=" the values 24, 22 and 8 go in: after the second, 12 bits are held and the top 8
    // give 97 ("a"); after the third, 10 bits are held and give 98 ("b"), and the last two are
    // dropped. Bits already used stay in acc until shifted out, so the mask below is needed.
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64(text, false, true);
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBase64(text, true, false);
}

}  // namespace quillora::security
