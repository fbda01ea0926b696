// Composition root: reads the configuration, opens the database, builds the server, listens.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "core/reference/time_zones.hpp"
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
  // The database, session store and HTTP server are wired here as they are built.
  std::exit(1);
}
