// The console's signing-key page: the key lines it lists, rotation and revocation. Rotation makes
// the new key pair before it changes anything and then changes the key states in one
// transaction that a concurrent rotation or revocation cannot interleave with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/key_material.hpp"

namespace quillora::core {

// One key as the page shows it.
struct KeyLine {
  data::Id Id = 0;
  std::string CreatedAt;  // "21 Dec 2026 07:36:26 UTC"
  std::string State;
  std::string KeyIdentifier;
  std::string Type;
  std::string Algorithm;
  std::string PublicKeyASN1DER;  // standard Base64 with padding
  std::string PublicKeyPEM;
  std::string PublicKeyJWK;
};

class SigningKeyAdminService {
 public:
  // The database must outlive the service; `generate` makes the private key of each new key.
  explicit SigningKeyAdminService(
      data::Database& db, data::PrivateKeyGenerator generate = data::GenerateSigningPrivateKey)
      : db_(db), generate_(std::move(generate)) {}

  // The first next key, the first current key, then every previous key in load order. A stored
  // state that is not a key state fails with "invalid key state <text>".
  Result<std::vector<KeyLine>> GetKeyLines() const;

  // Errors: "no current key found", "no next key found", the key generation's; the refusal
  // kKeysChangedConcurrently when another request changed the keys meanwhile (nothing changed).
  // Audit rotated_keys.
  Status RotateKeys(std::string_view loggedInUser) const;

  // The body {"id": <the key's Id>} names a key in state previous. Errors: the decoder's message
  // for a body that is not JSON, "unable to cast id to float64", "no previous key found".
  // Audit revoked_key.
  Status RevokeKey(std::string_view body, std::string_view loggedInUser) const;

  static constexpr std::string_view kKeysChangedConcurrently =
      "The signing keys were changed by another request at the same time. Reload the page and "
      "try again.";

 private:
  data::Database& db_;
  data::PrivateKeyGenerator generate_;
};

}  // namespace quillora::core
