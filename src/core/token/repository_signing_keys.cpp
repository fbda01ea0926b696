/*
 * Answers with copies of the current key's identifier and public PEM, passing a database error on
 * unchanged and treating a missing row as an error.
 */
#include "core/token/repository_signing_keys.hpp"

#include "data/database.hpp"

namespace quillora::core {

Result<SigningKey> RepositorySigningKeys::GetCurrentSigningKey() {
  auto key = database_.GetCurrentSigningKey();
  if (!key) {
    return tl::unexpected(key.error());
  }
  if (!*key) {
    return Fail("unable to fetch keypair from database: no current signing key");
  }
  return SigningKey{(*key)->KeyIdentifier, (*key)->PublicKeyPEM};
}

}  // namespace quillora::core
