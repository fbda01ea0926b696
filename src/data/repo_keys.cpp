// Token-signing key pairs.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Result<std::optional<KeyPair>> Database::GetCurrentSigningKey() {
  return WithSession("unable to fetch keypair from database", [](Connection& c) {
    return c.First<KeyPair>("WHERE " + c.dialect().Quote("state") + " = :s",
                            String(KeyState::Current));
  });
}

Result<std::vector<KeyPair>> Database::GetAllSigningKeys() {
  return WithSession("unable to fetch keys from database",
                     [](Connection& c) { return c.All<KeyPair>("ORDER BY id"); });
}

Status Database::SaveKeyPair(KeyPair& keyPair) {
  return WithSession("unable to save key pair in database",
                     [&](Connection& c) { c.Save(keyPair); });
}

Status Database::DeleteKeyPair(Id id) {
  return WithSession("unable to delete keypair from database",
                     [&](Connection& c) { c.Exec("DELETE FROM key_pairs WHERE id = :id", id); });
}

}  // namespace quillora::data
