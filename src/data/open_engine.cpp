#include "data/open_engine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "log/log.hpp"

namespace quillora::data {
namespace {

// Values in SOCI connection strings are quoted so that blanks and quotes survive.
std::string QuoteOption(std::string_view value, char quote) {
  std::string out(1, quote);
  for (char c : value) {
    if (c == quote || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += quote;
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return text;
  }
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::size_t Cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<std::size_t>(cores);
}

void LogTracing(bool traceAll) {
  log::Info(std::string("database statement tracing: ") + (traceAll ? "on" : "off"));
}

bool IsMySqlError(const soci::soci_error& e, int number) {
  const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return mysql != nullptr && static_cast<int>(mysql->err_num_) == number;
}

constexpr int kUnknownCollation = 1273;

// Switches the database to write-ahead logging, which lets readers on other connections go on
// while one connection writes; true when it is in that mode. An in-memory database stays in
// its own mode, and a file that cannot switch (another process holds it in the old mode, say)
// keeps working through a single connection.
bool UseWriteAheadLog(soci::session& session) {
  std::string mode;
  try {
    session << "PRAGMA journal_mode = WAL", soci::into(mode);
  } catch (const soci::soci_error& e) {
    log::Warn("unable to switch the sqlite database to write-ahead logging; using one connection",
              {{"error", e.get_error_message()}});
    return false;
  }
  return mode == "wal";
}

// Process-wide SQLite settings, which only take before the library initialises (the first
// connection does). SQLite keeps allocation statistics by default, under one mutex that every
// allocation of every connection takes, contended all the time with connections on several
// threads; nothing reads them. And it locks a connection's own mutex in every call (every column
// of every row read), which only matters when threads share a connection at the same time: the
// pool lends a connection, with its statements, to one thread at a time.
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  });
}

// Waits for another connection's write lock. SQLite's own busy wait sleeps 1, 2, 5, 10 and up to
// 100 ms between tries, while a write here holds the lock for about a millisecond: under
// concurrent writes most waiters slept far past the release, and the slowest requests took a
// second. This tries again after 20 µs, doubling up to 1 ms, and gives up after 5 s in all.
int WaitForLock(void* /*unused*/, int attempt) {
  using namespace std::chrono_literals;
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    since = now;
  } else if (now - since > 5s) {
    return 0;
  }
  const std::chrono::microseconds pause(20 << std::min(attempt, 6));
  std::this_thread::sleep_for(std::min<std::chrono::microseconds>(pause, 1ms));
  return 1;
}

}  // namespace

Result<std::unique_ptr<SessionPool>> OpenSqlite(const DatabaseConfig& config) {
  ConfigureSqlite();
  const std::string dsn = config.DSN.empty() ? "file::memory:?cache=shared" : config.DSN;
  log::Info("using sqlite database: " + dsn);
  LogTracing(config.TraceAll);
  const std::string connectString = "db=" + QuoteOption(dsn, '"');
  auto open = [connectString] {
    auto session = std::make_unique<soci::session>(*soci::factory_sqlite3(), connectString);
    sqlite_api::sqlite3_busy_handler(
        static_cast<soci::sqlite3_session_backend*>(session->get_backend())->conn_, WaitForLock,
        nullptr);
    return session;
  };
  try {
    std::unique_ptr<soci::session> first = open();
    SessionPool::Limits limits;
    // Connections to a shared cache lock its tables against each other, which waiting does not
    // resolve either.
    const bool sharedCache = dsn.find("cache=shared") != std::string::npos;
    if (!sharedCache && UseWriteAheadLog(*first)) {
      limits.maxSize = Cores();
      limits.resizable = true;
    }
    return std::make_unique<SessionPool>(open, std::move(first), limits);
  } catch (const soci::soci_error& e) {
    return Fail("unable to open database: " + e.get_error_message());
  }
}

Result<std::unique_ptr<SessionPool>> OpenMySql(const DatabaseConfig& config) {
  const std::string port = std::to_string(config.Port);
  const std::string dbLevel = config.Username + ":" + config.Password + "@tcp(" + config.Host +
                              ":" + port + ")/" + config.DbName +
                              "?charset=utf8mb4&parseTime=True&loc=UTC";
  log::Info("using database: " + ReplaceAll(dbLevel, config.Password, "******"));

  const std::string server = "host=" + QuoteOption(config.Host, '\'') + " port=" + port +
                             " user=" + QuoteOption(config.Username, '\'') +
                             " password=" + QuoteOption(config.Password, '\'') + " charset=utf8mb4";
  try {
    soci::session admin(*soci::factory_mysql(), server);
    const std::string create = "CREATE DATABASE IF NOT EXISTS `" +
                               ReplaceAll(config.DbName, "`", "``") +
                               "` CHARACTER SET utf8mb4 COLLATE ";
    try {
      admin << create + "utf8mb4_0900_ai_ci";
    } catch (const soci::soci_error& e) {
      // MariaDB has no utf8mb4_0900_ai_ci; its unicode collation is case- and
      // accent-insensitive as well.
      if (!IsMySqlError(e, kUnknownCollation)) {
        throw;
      }
      log::Info("the server does not know collation utf8mb4_0900_ai_ci; using utf8mb4_unicode_ci");
      admin << create + "utf8mb4_unicode_ci";
    }
  } catch (const soci::soci_error& e) {
    return Fail("unable to create database: " + e.get_error_message());
  }

  LogTracing(config.TraceAll);
  const std::string connectString = server + " dbname=" + QuoteOption(config.DbName, '\'');
  auto open = [connectString] {
    auto session = std::make_unique<soci::session>(*soci::factory_mysql(), connectString);
    // Timestamps are written and read in UTC whatever the server's own zone.
    *session << "SET time_zone = '+00:00'";
    // On a Galera cluster a read may otherwise miss a write another node has committed (a
    // refresh token saved there a moment ago): wait for the node to apply what it has received
    // before each read. MySQL has no such variable, so the query answers no row there.
    std::string name, value;
    soci::indicator valueInd = soci::i_ok;
    *session << "SHOW VARIABLES LIKE 'wsrep_on'", soci::into(name), soci::into(value, valueInd);
    if (session->got_data() && valueInd == soci::i_ok && value == "ON") {
      *session << "SET SESSION wsrep_sync_wait = 1";
    }
    return session;
  };
  try {
    SessionPool::Limits limits;
    limits.maxSize = 4 * Cores();
    limits.resizable = true;
    limits.checkIdleAfter = std::chrono::seconds(60);
    return std::make_unique<SessionPool>(open, open(), limits);
  } catch (const soci::soci_error& e) {
    return Fail("unable to open database: " + e.get_error_message());
  }
}

namespace {

// A database of that name exists already: 42P04, or, when another session created it at the
// same moment, the unique violation of the catalogue's name index.
constexpr std::string_view kDuplicateDatabase = "42P04";
constexpr std::string_view kUniqueViolation = "23505";

// libpq's keyword=value form; values are quoted, so blanks, quotes and backslashes survive.
std::string PostgresConnectString(const DatabaseConfig& config, std::string_view dbName) {
  return "host=" + QuoteOption(config.Host, '\'') + " port=" + std::to_string(config.Port) +
         " dbname=" + QuoteOption(dbName, '\'') + " user=" + QuoteOption(config.Username, '\'') +
         " password=" + QuoteOption(config.Password, '\'') +
         " sslmode=" + QuoteOption(config.SSLMode.empty() ? "prefer" : config.SSLMode, '\'') +
         " connect_timeout=10 application_name=quillora";
}

// Creates the database when it is missing, through the server's maintenance database
// "postgres". A user that may not connect there can still use a database that exists: the
// check is then left to the connection that follows.
void CreatePostgresDatabase(const DatabaseConfig& config) {
  std::unique_ptr<soci::session> admin;
  try {
    admin = std::make_unique<soci::session>(*soci::factory_postgresql(),
                                            PostgresConnectString(config, "postgres"));
  } catch (const soci::soci_error& e) {
    log::Info("unable to connect to the maintenance database postgres; not creating database " +
                  config.DbName,
              {{"error", e.get_error_message()}});
    return;
  }
  long long found = 0;
  *admin << "SELECT COUNT(*) FROM pg_database WHERE datname = :name", soci::use(config.DbName),
      soci::into(found);
  if (found > 0) {
    return;
  }
  try {
    // template0: the encoding may differ from the server's default database's.
    *admin << "CREATE DATABASE \"" + ReplaceAll(config.DbName, "\"", "\"\"") +
                  "\" ENCODING 'UTF8' TEMPLATE template0";
    log::Info("created database " + config.DbName);
  } catch (const soci::postgresql_soci_error& e) {
    // Another instance starting at the same moment created it first.
    if (e.sqlstate() != kDuplicateDatabase && e.sqlstate() != kUniqueViolation) {
      throw;
    }
  }
}

}  // namespace

Result<std::unique_ptr<SessionPool>> OpenPostgres(const DatabaseConfig& config) {
  log::Info("using postgres database: host=" + config.Host + " port=" +
            std::to_string(config.Port) + " dbname=" + config.DbName + " user=" + config.Username +
            " sslmode=" + (config.SSLMode.empty() ? "prefer" : config.SSLMode));
  try {
    CreatePostgresDatabase(config);
  } catch (const soci::soci_error& e) {
    return Fail("unable to create database: " + e.get_error_message());
  }

  LogTracing(config.TraceAll);
  const std::string connectString = PostgresConnectString(config, config.DbName);
  auto open = [connectString] {
    auto session = std::make_unique<soci::session>(*soci::factory_postgresql(), connectString);
    // Timestamps are written and read in UTC and in the ISO form whatever the server's own
    // zone and date style, and byte columns answer in the hex form that Dialect::DecodeBytes
    // reads. One round trip for the three.
    *session << "SELECT set_config('TimeZone', 'UTC', false), set_config('DateStyle', 'ISO, YMD', "
                "false), set_config('bytea_output', 'hex', false)";
    return session;
  };
  try {
    SessionPool::Limits limits;
    // Each PostgreSQL connection is a server process, and the server's default limit is 100
    // connections for every client together.
    limits.maxSize = 2 * Cores();
    limits.resizable = true;
    limits.checkIdleAfter = std::chrono::seconds(60);
    return std::make_unique<SessionPool>(open, open(), limits);
  } catch (const soci::soci_error& e) {
    return Fail("unable to open database: " + e.get_error_message());
  }
}

}  // namespace quillora::data
