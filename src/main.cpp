// Composition root: reads the configuration, opens the database, builds the server, listens.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/build_info.hpp"
#include "config/config.hpp"
#include "core/reference/time_zones.hpp"
#include "core/senders/email_sender.hpp"
#include "core/senders/sms_sender.hpp"
#include "data/database.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "server/server.hpp"
#include "session/store.hpp"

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

  auto opened = data::NewDatabase();
  if (!opened) {
    log::Error(opened.error().Message());
    std::exit(1);
  }
  std::shared_ptr<data::Database> database = std::move(*opened);
  log::Info("created database connection");
  auto settings = database->GetSettings();
  if (!settings) {
    log::Error(settings.error().Message());
    std::exit(1);
  }
  if (!*settings) {
    log::Error("unable to fetch settings from database: the settings row is missing");
    std::exit(1);
  }
  if (auto pool = database->CheckConnectionPool(); !pool) {
    log::Error(pool.error().Message());
    std::exit(1);
  }

  session::StoreConfig storeConfig;
  storeConfig.path = "/";
  storeConfig.maxAge = 63072000;  // 730 days
  storeConfig.httpOnly = true;
  storeConfig.secure = config::IsHttpsEnabled();
  storeConfig.sameSite = session::SameSite::Lax;
  storeConfig.keys = {{(*settings)->SessionAuthenticationKey, (*settings)->SessionEncryptionKey}};
  auto store = session::DatabaseSessionStore::Create(*database, storeConfig,
                                                     std::make_shared<SystemClock>());
  if (!store) {
    log::Error(store.error().Message());
    std::exit(1);
  }
  std::shared_ptr<const session::DatabaseSessionStore> sessionStore = std::move(*store);
  // Runs for the life of the process.
  const auto cleanup = sessionStore->Cleanup(std::chrono::minutes(10));
  log::Info("initialized session store");

  server::StartSettings startSettings;
  startSettings.issuer = (*settings)->Issuer;
  startSettings.sessionAuthenticationKey = (*settings)->SessionAuthenticationKey;
  auto router = std::make_shared<http::Router>();
  server::ServerOptions options;
  options.database = database;
  options.sessionStore = sessionStore;
  options.emailSender = std::make_shared<core::SmtpEmailSender>(options.clock);
  options.smsSender =
      std::make_shared<core::TwilioSMSSender>(config::GetString("SMS.Twilio.ApiBase"));
  auto srv = server::NewServer(router, server::RepositoryWebOrigins(database), std::move(options));
  srv->Start(startSettings);
}
