// Composition root: reads the configuration, opens the database, builds the server, listens.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/server.hpp"

using namespace quillora;

namespace {

// Stands in for the repository's web-origins table until the database is wired in.
class NoWebOrigins final : public server::WebOriginsProvider {
 public:
  Result<std::vector<std::string>> GetAllWebOrigins() override {
    return std::vector<std::string>{};
  }
};

}  // namespace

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
  // The database, the settings row and the session store are wired here as they are built.
  // Until the settings row exists, the CSRF key is fresh for each run.
  server::StartSettings settings;
  settings.issuer = config::GetString("Issuer");
  settings.sessionAuthenticationKey.resize(64);
  if (!security::RandomBytes(settings.sessionAuthenticationKey.data(),
                             settings.sessionAuthenticationKey.size())) {
    log::Error("unable to generate the CSRF key");
    std::exit(1);
  }
  auto router = std::make_shared<http::Router>();
  auto srv = server::NewServer(router, std::make_shared<NoWebOrigins>());
  srv->Start(settings);
}
