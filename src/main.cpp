// Composition root: reads the configuration, opens the database, builds the server, listens.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "core/reference/time_zones.hpp"
#include "data/database.hpp"
#include "log/log.hpp"

using namespace quillora;

int main() {
  log::Info("application starting");
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    log::Error("unable to read the current directory");
    std::exit(1);
  }
  log::Info(std::string("current directory: ") + cwd);
  log::Info(std::string("quillora version: ") + config::kVersion);
  log::Info(std::string("build date: ") + config::kBuildDate);
  log::Info(std::string("git commit: ") + config::kGitCommit);
  config::InitConfig();
  log::SetAuditEnabled(config::GetBool("Auditing.ConsoleLog.Enabled"));
  core::InitTimeZones();

  auto database = data::NewDatabase();
  if (!database) {
    log::Error(database.error().Message());
    std::exit(1);
  }
  log::Info("created database connection");
  auto settings = (*database)->GetSettings();
  if (!settings) {
    log::Error(settings.error().Message());
    std::exit(1);
  }
  if (!*settings) {
    log::Error("unable to fetch settings from database: the settings row is missing");
    std::exit(1);
  }
  if (auto pool = (*database)->CheckConnectionPool(); !pool) {
    log::Error(pool.error().Message());
    std::exit(1);
  }
  // The session store and HTTP server are wired here as they are built.
  std::exit(1);
}
