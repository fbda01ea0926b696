// Settings and signing keys.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Result<std::optional<Settings>> Database::GetSettings() {
  return WithSession("unable to fetch settings from database",
                     [](Connection& c) { return c.First<Settings>(""); });
}

Status Database::SaveSettings(Settings& settings) {
  return WithSession("unable to save settings in database",
                     [&](Connection& c) { c.Save(settings); });
}

Status Database::SaveKeyPair(KeyPair& keyPair) {
  return WithSession("unable to save key pair in database",
                     [&](Connection& c) { c.Save(keyPair); });
}

}  // namespace quillora::data
