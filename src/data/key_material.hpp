// The rows of newly generated signing keys, made the same way by the first-run seed and by the
// console's key rotation.
#pragma once

#include <functional>

#include "common/errors.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "security/crypto.hpp"

namespace quillora::data {

// Makes the private key of a new signing key; tests pass one that hands out prepared keys.
using PrivateKeyGenerator = std::function<Result<security::RsaKey>()>;

// RSA, 4096 bits.
Result<security::RsaKey> GenerateSigningPrivateKey();

// A new key row in `state`: the key from `generate` with a new random key identifier, its
// private key as PKCS #1 PEM, its public key as PKIX DER, as PEM of that DER and as JWK.
// Errors: "unable to generate a private key: …", "unable to marshal public key to PKIX: …".
Result<KeyPair> MakeKeyPair(KeyState state, const PrivateKeyGenerator& generate);

}  // namespace quillora::data
