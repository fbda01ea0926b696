/*
 * Generates an RSA key through a replaceable generator and fills a key row with its encodings,
 * returning an error instead of a partly filled row. Nothing is stored here.
 */
#include "data/key_material.hpp"

#include <utility>

#include "data/uuid.hpp"

namespace quillora::data {

Result<security::RsaKey> GenerateSigningPrivateKey() {
  return security::GeneratePrivateKey(4096);
}

Result<KeyPair> MakeKeyPair(KeyState state, const PrivateKeyGenerator& generate) {
  // The std::function must hold a target; calling an empty one throws instead of returning an
  // error.
  auto key = generate();
  if (!key) {
    return Fail(key.error().Wrap("unable to generate a private key"));
  }
  KeyPair pair;
  pair.State = String(state);
  pair.KeyIdentifier = NewUuid();
  if (pair.KeyIdentifier.empty()) {
    return Fail("unable to generate a key identifier: the secure random source failed");
  }
  pair.Type = "RSA";
  pair.Algorithm = "RS256";
  pair.PrivateKeyPEM = security::EncodePrivateKeyToPEM(*key);
  pair.PublicKeyASN1_DER = security::EncodePublicKeyToDER(*key);
  if (pair.PublicKeyASN1_DER.empty()) {
    return Fail("unable to marshal public key to PKIX: the key could not be encoded");
  }
  pair.PublicKeyPEM = security::EncodePublicKeyToPEM(*key);
  // The JWK receives the row's identifier, so the identifier has to be set before this call.
  auto jwk = security::MarshalRSAPublicKeyToJWK(*key, pair.KeyIdentifier);
  if (!jwk) {
    return Fail(jwk.error());
  }
  pair.PublicKeyJWK = std::move(*jwk);
  return pair;
}

}  // namespace quillora::data
