/*
 * Fetches the current key pair and moves its identifier and public key PEM out of the local row.
 */
#include "core/token/database_signing_keys.hpp"

namespace quillora::core {

Result<SigningKey> DatabaseSigningKeys::GetCurrentSigningKey() {
  Result<std::optional<data::KeyPair>> row = db_.GetCurrentSigningKey();
  if (!row) {
    return Fail(row.error());
  }
  // The query can succeed without finding a row.
  if (!*row) {
    return Fail("unable to get the current signing key: no key pair in state current");
  }
  return SigningKey{std::move((*row)->KeyIdentifier), std::move((*row)->PublicKeyPEM)};
}

}  // namespace quillora::core
