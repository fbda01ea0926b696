// Stateless cryptographic, hashing and random functions: secrets at rest, codes, passwords,
// RSA signing keys and their public forms, random strings and PKCE.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/random.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillora::security {

// AES-256-GCM: nonce(12) || ciphertext || tag(16). Bytes are carried in std::string.
Result<std::string> EncryptText(std::string_view plainText, std::string_view key);
Result<std::string> DecryptText(std::string_view encrypted, std::string_view key);

// Lower-case hex SHA-256, 64 characters.
Result<std::string> HashString(std::string_view text);

// bcrypt, cost 10, "$2a$" prefix; passwords over 72 bytes are refused.
Result<std::string> HashPassword(std::string_view password);
bool VerifyPasswordHash(std::string_view storedHash, std::string_view password);

// An RSA key (private, or public only). Cheap to copy; safe to share between threads.
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Two primes, public exponent 65537, pairwise-checked after generation.
Result<RsaKey> GeneratePrivateKey(int bits);
// The three encoders return the empty text for a missing or non-RSA key.
// PKCS#1 DER inside a PEM block labelled "RSA PRIVATE KEY", no headers.
std::string EncodePrivateKeyToPEM(const RsaKey& key);
// PKIX (SubjectPublicKeyInfo) DER, raw bytes.
std::string EncodePublicKeyToDER(const RsaKey& key);
// PKIX DER inside a PEM block labelled "RSA PUBLIC KEY".
std::string EncodePublicKeyToPEM(const RsaKey& key);
// The JSON Web Key text (alg, kid, kty, use, n, e), indented by two blanks.
Result<std::string> MarshalRSAPublicKeyToJWK(const RsaKey& key, std::string_view keyIdentifier);
// Private: "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8), unencrypted. Public: PKIX
// content under "RSA PUBLIC KEY" or "PUBLIC KEY". Keys other than RSA are refused.
Result<RsaKey> ParsePrivateKeyPEM(std::string_view pem);
Result<RsaKey> ParsePublicKeyPEM(std::string_view pem);

// RS256 (RSASSA-PKCS1-v1_5 with SHA-256). Verification is false for a key other than RSA and
// for a signature whose length is not the modulus length.
Result<std::string> SignRS256(const RsaKey& privateKey, std::string_view data);
bool VerifyRS256(const RsaKey& publicKey, std::string_view data, std::string_view signature);

// Random text over "0-9a-zA-Z-_." (byte modulo 65); empty when the random source fails.
std::string GenerateSecureRandomString(std::size_t length);
std::string GenerateSecureRandomString(const Random& random, std::size_t length);
// Decimal digits (byte modulo 10); empty when the random source fails.
std::string GenerateRandomNumbers(std::size_t length);
std::string GenerateRandomNumbers(const Random& random, std::size_t length);
// Secure random bytes; false when the source fails.
bool RandomBytes(void* out, std::size_t length);

// The operating system's secure random source (OpenSSL's RAND_bytes) as a Random.
class SystemRandom final : public Random {
 public:
  bool Bytes(void* out, std::size_t length) const override { return RandomBytes(out, length); }
};
// One shared instance, for collaborators that are not given a source.
const Random& SystemRandomSource();

// base64url without padding of SHA-256(verifier) (RFC 7636 S256).
std::string GeneratePKCECodeChallenge(std::string_view codeVerifier);

// Base64 codecs. Decoders return an error on malformed input.
std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);  // no padding
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);  // padding optional

// Raw SHA-256 digest (32 bytes) and HMAC-SHA256 (32 bytes).
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Constant-time comparison of two byte strings (lengths may differ).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quillora::security
