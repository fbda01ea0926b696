// The settings row.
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

}  // namespace quillora::data
