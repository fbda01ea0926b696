// Composition root: reads the configuration, opens the database, builds the server, serves until
// a stop signal, then takes everything down in order.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/metrics.hpp"
#include "config/build_info.hpp"
#include "config/config.hpp"
#include "core/ops/expired_row_sweep.hpp"
#include "core/reference/time_zones.hpp"
#include "core/senders/email_sender.hpp"
#include "core/senders/sms_sender.hpp"
#include "data/database.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "server/server.hpp"
#include "session/store.hpp"

using namespace quillora;

// A start-up step that fails logs its reason and exits with 1, so later steps can rely on the
// earlier ones. A stop ends with 0 whether or not the requests drained.
int main() {
  // Before any thread starts, so that the stop signals reach the server's waiting thread only.
  server::BlockStopSignals();
  // Before the first line, so that every line has the chosen form.
  const std::string logFormat = config::EnvironmentValue("Log.Format").value_or("console");
  // An unknown value is passed over here and rejected after InitConfig; until then the console
  // format stays in force.
  if (log::ParseFormat(logFormat) == log::Format::Json) {
    log::SetFormat(log::Format::Json);
  }
  log::Info("application starting");
  char cwd[4096];
  // Null is also the answer when the path does not fit into the buffer.
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    log::Error("unable to read the current directory");
    std::exit(1);
  }
  log::Info(std::string("current directory: ") + cwd);
  log::Info(std::string("quillora version: ") + config::kVersion);
  log::Info(std::string("build date: ") + config::kBuildDate);
  log::Info(std::string("git commit: ") + config::kGitCommit);
  // The GetString and GetBool lookups all come after this call; only the log format is read ahead
  // of it, through EnvironmentValue.
  config::InitConfig();
  if (!log::ParseFormat(config::GetString("Log.Format"))) {
    log::Error("unsupported log format: " + config::GetString("Log.Format") +
               " (QUILLORA_LOG_FORMAT is console or json)");
    std::exit(1);
  }
  // Parsed before the database is opened, so that a bad duration stops the start early. The value
  // is used further down by the sweeper.
  const auto retention = core::ParseRetention(config::GetString("Expired.Row.Retention"));
  if (!retention) {
    log::Error("unsupported expired row retention: " + config::GetString("Expired.Row.Retention") +
               " (QUILLORA_EXPIRED_ROW_RETENTION is a duration such as 168h, 7d or 30m)");
    std::exit(1);
  }
  log::SetAuditEnabled(config::GetBool("Auditing.ConsoleLog.Enabled"));
  core::InitTimeZones();
  metrics::Default()
      .AddGauge("quillora_build_info", "The server's version, build date and commit; always 1.",
                {"version", "build_date", "git_commit"})
      .With({config::kVersion, config::kBuildDate, config::kGitCommit})
      .Set(1);

  auto opened = data::NewDatabase();
  if (!opened) {
    log::Error(opened.error().Message());
    std::exit(1);
  }
  std::shared_ptr<data::Database> database = std::move(*opened);
  log::Info("created database connection");
  // Two levels to check: the outer result tells whether the query worked, the inner value whether
  // there was a row. Both must hold before (*settings)-> is used below.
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
  // Browsers send a Secure cookie back only over HTTPS, so setting this on a plain HTTP site would
  // lose the session.
  storeConfig.secure = config::IsHttpsEnabled();
  // Lax still sends the cookie when a user follows a link from another site, but not with
  // cross-site form posts.
  storeConfig.sameSite = session::SameSite::Lax;
  // A list with one key pair, authentication key first and encryption key second.
  storeConfig.keys = {{(*settings)->SessionAuthenticationKey, (*settings)->SessionEncryptionKey}};
  const auto clock = std::make_shared<SystemClock>();
  auto store = session::DatabaseSessionStore::Create(*database, storeConfig, clock);
  if (!store) {
    log::Error(store.error().Message());
    std::exit(1);
  }
  std::shared_ptr<const session::DatabaseSessionStore> sessionStore = std::move(*store);
  // Keep the returned handle: resetting it during shutdown is what ends this sweep.
  auto cleanup = sessionStore->Cleanup(std::chrono::minutes(10));
  log::Info("initialized session store");
  // Like the session store, the sweeper is given the dereferenced database and not a share in it,
  // so the shutdown below lets go of the database after both.
  auto sweeper = std::make_unique<core::ExpiredRowSweeper>(*database, *clock, *retention);
  sweeper->Start(std::chrono::minutes(10));
  log::Info("sweeping expired rows every 10 minutes, kept " + std::to_string(retention->count()) +
            "s after their expiry");

  server::StartSettings startSettings;
  startSettings.issuer = (*settings)->Issuer;
  startSettings.sessionAuthenticationKey = (*settings)->SessionAuthenticationKey;
  auto router = std::make_shared<http::Router>();
  server::ServerOptions options;
  options.clock = clock;
  options.database = database;
  options.sessionStore = sessionStore;
  options.emailSender = std::make_shared<core::SmtpEmailSender>(options.clock);
  options.smsSender =
      std::make_shared<core::TwilioSMSSender>(config::GetString("SMS.Twilio.ApiBase"));
  // The options are moved away here and must not be read afterwards. The database and the session
  // store were copied into them, so main keeps its own references for the shutdown.
  auto srv = server::NewServer(router, server::RepositoryWebOrigins(database), std::move(options));
  // Blocks until the server stops; false means that requests were still running.
  const bool drained = srv->Start(startSettings);

  // A clean stop: the sweeps end first, then the server and, with the last holder, the
  // database's connections.
  cleanup.reset();
  sweeper.reset();
  log::Info("stopped the session and expired-row sweeps");
  if (!drained) {
    // Requests still running use the database: leave it to the end of the process.
    log::Info("server stopped");
    // _Exit runs no destructors and does not flush stdio, so buffered output has to be written out
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // The server goes first because its options hold shares in the session store and the database;
  // main's own references follow, the database last.
  srv.reset();
  sessionStore.reset();
  database.reset();
  log::Info("closed the database connections");
  log::Info("server stopped");
  return 0;
}
