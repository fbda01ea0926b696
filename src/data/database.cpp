#include "data/database.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <soci/soci.h>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/open_engine.hpp"
#include "data/row_cache.hpp"
#include "data/session_pool.hpp"
#include "data/write_conflict.hpp"
#include "log/log.hpp"

namespace quillora::data {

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
    if (LostWriteConflict(e)) {
      c.NoteWriteConflict();
    }
    c.ClearFailure();
    return Fail(c.Operation() + ": " + e.get_error_message());
  }
}

// One attempt of a transaction on `c`: commit on success, rollback on failure or exception.
// `conflict` tells whether the attempt lost a write conflict (at any statement or at COMMIT),
// after which it was rolled back whatever the body answered.
Status RunTransactionOnce(Connection& c, std::string_view message,
                          const std::function<Status(Connection&)>& body,
                          const std::source_location& where, bool& conflict) {
  conflict = false;
  c.TakeWriteConflict();  // one of an earlier statement outside this transaction
  try {
    c.sql() << std::string(c.dialect().BeginTransaction());
  } catch (const soci::soci_error& e) {
    return Fail(std::string(message) + ": " + e.get_error_message());
  }
  Status status;
  try {
    status = RunBody(c, body, where);
  } catch (...) {
    c.TakeWriteConflict();
    try {
      c.sql().rollback();
    } catch (const soci::soci_error&) {
    }
    throw;
  }
  conflict = c.TakeWriteConflict();
  try {
    if (status && !conflict) {
      c.sql().commit();
    } else {
      c.sql().rollback();
    }
  } catch (const soci::soci_error& e) {
    if (status && !conflict) {
      conflict = LostWriteConflict(e);
      return Fail(std::string(message) + ": " + e.get_error_message());
    }
  }
  if (conflict && status) {
    // The body went on after a statement lost (and the engine rolled back) the transaction.
    return Fail(std::string(message) + ": the transaction lost a write conflict");
  }
  return status;
}

// How many times a transaction runs before a lost write conflict reaches its caller.
constexpr int kTransactionAttempts = 5;

// A short random pause before the next attempt, growing with each, so that the writers that
// collided do not collide again at once.
void BackOff(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> millis(1, 10 << attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis(random)));
}

// Runs `body` in a transaction on `c`. A transaction that loses a write conflict to another
// writer (a MySQL deadlock or lock wait timeout; on a Galera cluster also a certification
// failure at commit; a PostgreSQL serialization failure or deadlock) is started again from the
// beginning, up to kTransactionAttempts times, so bodies must be safe to run more than once.
// SQLite never reports one: its writers wait.
Status RunInTransaction(Connection& c, std::string_view message,
                        const std::function<Status(Connection&)>& body,
                        const std::source_location& where) {
  for (int attempt = 1;; ++attempt) {
    bool conflict = false;
    Status status = RunTransactionOnce(c, message, body, where, conflict);
    if (!conflict || attempt == kTransactionAttempts) {
      return status;
    }
    log::Info("the transaction lost a write conflict to another writer; starting it again",
              {{"operation", std::string(message)}, {"attempt", std::to_string(attempt + 1)}});
    BackOff(attempt);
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
  c.SSLMode = config::GetString("DB.SSLMode");
  c.TraceAll = config::GetBool("Logger.Database.TraceAll");
  return c;
}

Database::Database(Dialect dialect, std::unique_ptr<SessionPool> pool, bool traceAll)
    : dialect_(dialect),
      pool_(std::move(pool)),
      traceAll_(traceAll),
      clock_(std::make_shared<SystemClock>()),
      rowCache_(std::make_unique<RowCache>()) {}

Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(const DatabaseConfig& config) {
  Result<std::unique_ptr<SessionPool>> pool = Fail("unsupported database type: " + config.Type);
  Engine engine = Engine::Sqlite;
  if (config.Type == "mysql") {
    engine = Engine::MySql;
    pool = OpenMySql(config);
  } else if (config.Type == "postgres") {
    engine = Engine::Postgres;
    pool = OpenPostgres(config);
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

void Database::ForgetCachedRows() {
  rowCache_->settings.Forget();
  rowCache_->keys.Forget();
}

Status Database::CheckConnectionPool() const {
  if (!pool_) {
    return Fail("unable to get the database connection pool: none was opened");
  }
  return {};
}

Status Database::CheckConnection() {
  return WithSession("unable to reach the database",
                     [](Connection& c) { c.Scalar<long long>("SELECT 1"); });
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
    if (dialect_.IsServer() && !lease->session().is_connected()) {
      lease->Discard();
    }
    throw;
  }
  if (!status && dialect_.IsServer() && !lease->session().is_connected()) {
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
  if (config.Type == "postgres") {
    return NewPostgresDatabase(config);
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

Result<std::unique_ptr<Database>> NewPostgresDatabase(const DatabaseConfig& config) {
  DatabaseConfig c = config;
  c.Type = "postgres";
  return MigrateAndSeed(Database::Open(c));
}

}  // namespace quillora::data
