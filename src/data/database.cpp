#include "data/database.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <soci/mysql/soci-mysql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "log/log.hpp"

namespace quillora::data {

// A connection with the statements prepared on it; the statements go before the connection.
struct PooledSession {
  std::unique_ptr<soci::session> session;
  StatementCache statements;
};

// Hands out connections, opening them on demand up to a limit and blocking callers beyond it.
// MySQL gets up to 4 connections per core. A SQLite file in WAL mode gets one per core: readers
// run side by side and writers take turns through the database's own lock (transactions start
// with BEGIN IMMEDIATE and every connection waits for the lock, so neither ever fails for it).
// Any other SQLite database, the shared in-memory one in particular, and any file opened with a
// shared cache get exactly one connection that every operation takes in turn: a shared-cache
// database answers "table is locked" to concurrent writers on separate connections, and that
// error is not waited out.
class SessionPool {
  using SteadyClock = std::chrono::steady_clock;

 public:
  class Lease {
   public:
    Lease(PooledSession* session, std::function<void(PooledSession*, bool discard)> release)
        : session_(session), release_(std::move(release)) {}
    Lease(Lease&& other) noexcept
        : session_(std::exchange(other.session_, nullptr)), release_(std::move(other.release_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (session_ != nullptr && release_) {
        release_(session_, discard_);
      }
    }
    soci::session& session() const { return *session_->session; }
    StatementCache& statements() const { return session_->statements; }
    // The connection is broken: close it instead of handing it out again.
    void Discard() { discard_ = true; }

   private:
    PooledSession* session_;
    std::function<void(PooledSession*, bool)> release_;
    bool discard_ = false;
  };

  using Opener = std::function<std::unique_ptr<soci::session>()>;

  struct Limits {
    std::size_t maxSize = 1;
    bool resizable = false;  // whether SetMaxSize applies
    // Idle connections older than this are checked before they are handed out again.
    std::optional<std::chrono::seconds> checkIdleAfter;
  };

  // `first` is the connection opened at start-up (so that a wrong address or login fails there).
  SessionPool(Opener open, std::unique_ptr<soci::session> first, Limits limits)
      : open_(std::move(open)), limits_(limits) {
    idle_.push_back({wrap(std::move(first)), SteadyClock::now()});
    openCount_ = 1;
  }

  // Throws soci::soci_error when a connection cannot be opened.
  Lease Acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !idle_.empty() || openCount_ < limits_.maxSize; });
    std::unique_ptr<PooledSession> session;
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // A server closes connections that stay idle too long; check the ones that did.
      if (!limits_.checkIdleAfter || SteadyClock::now() - entry.since < *limits_.checkIdleAfter ||
          entry.session->session->is_connected()) {
        session = std::move(entry.session);
      }
    } else {
      ++openCount_;
      lock.unlock();
    }
    if (!session) {
      try {
        session = wrap(open_());
      } catch (...) {
        std::lock_guard relock(mutex_);
        --openCount_;
        available_.notify_one();
        throw;
      }
    }
    return Lease(session.release(),
                 [this](PooledSession* raw, bool discard) { release(raw, discard); });
  }

  void SetMaxSize(std::size_t n) {
    if (!limits_.resizable) {
      return;
    }
    std::lock_guard lock(mutex_);
    limits_.maxSize = n == 0 ? 1 : n;
    available_.notify_all();
  }

 private:
  struct Idle {
    std::unique_ptr<PooledSession> session;
    SteadyClock::time_point since;
  };

  static std::unique_ptr<PooledSession> wrap(std::unique_ptr<soci::session> session) {
    auto pooled = std::make_unique<PooledSession>();
    pooled->session = std::move(session);
    return pooled;
  }

  void release(PooledSession* raw, bool discard) {
    std::unique_ptr<PooledSession> session(raw);
    std::lock_guard lock(mutex_);
    if (discard) {
      --openCount_;
    } else {
      // Most recently used first: its statements and pages are the warm ones.
      idle_.push_back({std::move(session), SteadyClock::now()});
    }
    available_.notify_one();
  }

  const Opener open_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Idle> idle_;
  std::size_t openCount_ = 0;
};

namespace {

// The connection a thread holds for a database, so nested operations reuse it instead of
// waiting for a second one (which, on SQLite, would never come).
struct ActiveConnection {
  const Database* database;
  Connection* connection;
  bool inTransaction;
};
thread_local std::vector<ActiveConnection> tActive;

ActiveConnection* FindActive(const Database* db) {
  for (auto& a : tActive) {
    if (a.database == db) {
      return &a;
    }
  }
  return nullptr;
}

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

Status RunBody(Connection& c, const std::function<Status(Connection&)>& body,
               const std::source_location& where) {
  try {
    return body(c);
  } catch (const soci::soci_error& e) {
    // Statements run through the Connection helpers log themselves; this covers direct use of
    // the session.
    if (!c.FailureLogged()) {
      const std::string message = e.get_error_message();
      log::Error(message,
                 {{"error", message},
                  {"query", c.sql().get_last_query()},
                  {"file", std::string(where.file_name()) + ":" + std::to_string(where.line())}});
    }
    c.ClearFailure();
    return Fail(c.Operation() + ": " + e.get_error_message());
  }
}

// Runs `body` in a transaction on `c`: commit on success, rollback on failure or exception.
Status RunInTransaction(Connection& c, std::string_view message,
                        const std::function<Status(Connection&)>& body,
                        const std::source_location& where) {
  try {
    c.sql() << std::string(c.dialect().BeginTransaction());
  } catch (const soci::soci_error& e) {
    return Fail(std::string(message) + ": " + e.get_error_message());
  }
  Status status;
  try {
    status = RunBody(c, body, where);
  } catch (...) {
    try {
      c.sql().rollback();
    } catch (const soci::soci_error&) {
    }
    throw;
  }
  try {
    if (status) {
      c.sql().commit();
    } else {
      c.sql().rollback();
    }
  } catch (const soci::soci_error& e) {
    if (status) {
      return Fail(std::string(message) + ": " + e.get_error_message());
    }
  }
  return status;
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

Result<std::unique_ptr<Database>> MigrateAndSeed(Result<std::unique_ptr<Database>> db) {
  if (!db) {
    return db;
  }
  if (auto migrated = (*db)->migrate(); !migrated) {
    return Fail(migrated.error());
  }
  if (auto seeded = (*db)->seed(); !seeded) {
    return Fail(seeded.error());
  }
  return db;
}

}  // namespace

DatabaseConfig DatabaseConfig::FromRegistry() {
  DatabaseConfig c;
  c.Type = config::GetString("DB.Type");
  c.DSN = config::GetString("DB.DSN");
  c.Host = config::GetString("DB.Host");
  c.Port = config::GetInt("DB.Port");
  c.DbName = config::GetString("DB.DbName");
  c.Username = config::GetString("DB.Username");
  c.Password = config::GetString("DB.Password");
  c.TraceAll = config::GetBool("Logger.Database.TraceAll");
  return c;
}

Database::Database(Dialect dialect, std::unique_ptr<SessionPool> pool, bool traceAll)
    : dialect_(dialect),
      pool_(std::move(pool)),
      traceAll_(traceAll),
      clock_(std::make_shared<SystemClock>()) {}

Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(const DatabaseConfig& config) {
  Result<std::unique_ptr<SessionPool>> pool = Fail("unsupported database type: " + config.Type);
  Engine engine = Engine::Sqlite;
  if (config.Type == "mysql") {
    engine = Engine::MySql;
    pool = OpenMySql(config);
  } else if (config.Type == "sqlite") {
    pool = OpenSqlite(config);
  }
  if (!pool) {
    return Fail(pool.error());
  }
  return std::unique_ptr<Database>(
      new Database(Dialect(engine), std::move(*pool), config.TraceAll));
}

void Database::SetClock(std::shared_ptr<const Clock> clock) {
  clock_ = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

TimePoint Database::Now() const {
  return TruncateToDbPrecision(clock_->Now());
}

void Database::SetMaxConnections(std::size_t n) {
  pool_->SetMaxSize(n);
}

Status Database::CheckConnectionPool() const {
  if (!pool_) {
    return Fail("unable to get the database connection pool: none was opened");
  }
  return {};
}

Status Database::run(std::string_view message, bool transaction,
                     const std::function<Status(Connection&)>& body, std::source_location where) {
  if (ActiveConnection* active = FindActive(this)) {
    Connection& c = *active->connection;
    const std::string outer = c.Operation();
    c.SetOperation(std::string(message));
    Status status;
    if (transaction && !active->inTransaction) {
      active->inTransaction = true;
      try {
        status = RunInTransaction(c, message, body, where);
      } catch (...) {
        active->inTransaction = false;
        c.SetOperation(outer);
        throw;
      }
      active->inTransaction = false;
    } else {
      status = RunBody(c, body, where);
    }
    c.SetOperation(outer);
    return status;
  }

  std::optional<SessionPool::Lease> lease;
  try {
    lease.emplace(pool_->Acquire());
  } catch (const soci::soci_error& e) {
    return Fail(std::string(message) + ": " + e.get_error_message());
  }
  Connection c(lease->session(), dialect_,
               Connection::Options{traceAll_.load(), [this] { return clock_->Now(); }},
               std::string(message), &lease->statements());
  tActive.push_back({this, &c, transaction});
  struct Pop {
    ~Pop() { tActive.pop_back(); }
  } pop;
  Status status;
  try {
    status = transaction ? RunInTransaction(c, message, body, where) : RunBody(c, body, where);
  } catch (...) {
    if (dialect_.IsMySql() && !lease->session().is_connected()) {
      lease->Discard();
    }
    throw;
  }
  if (!status && dialect_.IsMySql() && !lease->session().is_connected()) {
    lease->Discard();
  }
  return status;
}

Result<std::unique_ptr<Database>> NewDatabase() {
  return NewDatabase(DatabaseConfig::FromRegistry());
}

Result<std::unique_ptr<Database>> NewDatabase(const DatabaseConfig& config) {
  if (config.Type == "mysql") {
    return NewMySQLDatabase(config);
  }
  if (config.Type == "sqlite") {
    return NewSqliteDatabase(config);
  }
  return Fail("unsupported database type: " + config.Type);
}

Result<std::unique_ptr<Database>> NewMySQLDatabase(const DatabaseConfig& config) {
  DatabaseConfig c = config;
  c.Type = "mysql";
  return MigrateAndSeed(Database::Open(c));
}

Result<std::unique_ptr<Database>> NewSqliteDatabase(const DatabaseConfig& config) {
  DatabaseConfig c = config;
  c.Type = "sqlite";
  return MigrateAndSeed(Database::Open(c));
}

}  // namespace quillora::data
