// A throwaway database for one test on one engine: SQLite in memory (one connection), a SQLite
// file (a pool in write-ahead-log mode), MariaDB when QUILLORA_TEST_MYSQL_HOST, _PORT, _USER and
// _PASSWORD are set, or PostgreSQL when QUILLORA_TEST_PG_HOST, _PORT, _USER and _PASSWORD are
// set (each a fresh database, dropped afterwards).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "data/database.hpp"
#include "security/crypto.hpp"

namespace quillora::testing {

enum class Backend { Sqlite, SqliteFile, MySql, Postgres };

inline const char* BackendText(Backend b) {
  switch (b) {
    case Backend::Sqlite:
      return "Sqlite";
    case Backend::SqliteFile:
      return "SqliteFile";
    case Backend::Postgres:
      return "Postgres";
    case Backend::MySql:
      break;
  }
  return "MySql";
}

inline void PrintTo(Backend b, std::ostream* os) {
  *os << BackendText(b);
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendText(info.param);
}

// `prefix` and 16 random hex digits.
inline std::string RandomName(const std::string& prefix) {
  unsigned char bytes[8];
  security::RandomBytes(bytes, sizeof bytes);
  std::string name = prefix;
  for (unsigned char b : bytes) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name;
}

// The variable's value; null when unset or empty.
inline const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

inline bool MySqlAvailable() {
  return Env("QUILLORA_TEST_MYSQL_HOST") && Env("QUILLORA_TEST_MYSQL_PORT") &&
         Env("QUILLORA_TEST_MYSQL_USER") && Env("QUILLORA_TEST_MYSQL_PASSWORD");
}

inline bool PostgresAvailable() {
  return Env("QUILLORA_TEST_PG_HOST") && Env("QUILLORA_TEST_PG_PORT") &&
         Env("QUILLORA_TEST_PG_USER") && Env("QUILLORA_TEST_PG_PASSWORD");
}

// Whether the engine's server is configured for the tests (SQLite always is).
inline bool BackendAvailable(Backend b) {
  switch (b) {
    case Backend::MySql:
      return MySqlAvailable();
    case Backend::Postgres:
      return PostgresAvailable();
    default:
      return true;
  }
}

// The test's skip message for an engine whose server is not configured.
inline const char* BackendMissing(Backend b) {
  return b == Backend::Postgres ? "QUILLORA_TEST_PG_* not set" : "QUILLORA_TEST_MYSQL_* not set";
}

class TestDatabase {
 public:
  // The configuration of a fresh database on `backend`; nothing is opened yet. For MySql and
  // Postgres check BackendAvailable() first.
  explicit TestDatabase(Backend backend, const std::string& prefix = "quillora_test_")
      : backend_(backend) {
    if (backend == Backend::MySql) {
      config_.Type = "mysql";
      config_.Host = Env("QUILLORA_TEST_MYSQL_HOST");
      config_.Port = std::atoll(Env("QUILLORA_TEST_MYSQL_PORT"));
      config_.Username = Env("QUILLORA_TEST_MYSQL_USER");
      config_.Password = Env("QUILLORA_TEST_MYSQL_PASSWORD");
      config_.DbName = RandomName(prefix);
    } else if (backend == Backend::Postgres) {
      config_.Type = "postgres";
      config_.Host = Env("QUILLORA_TEST_PG_HOST");
      config_.Port = std::atoll(Env("QUILLORA_TEST_PG_PORT"));
      config_.Username = Env("QUILLORA_TEST_PG_USER");
      config_.Password = Env("QUILLORA_TEST_PG_PASSWORD");
      config_.SSLMode = "disable";
      config_.DbName = RandomName(prefix);
    } else if (backend == Backend::SqliteFile) {
      config_.Type = "sqlite";
      file_ = std::filesystem::temp_directory_path() / (RandomName(prefix) + ".db");
      config_.DSN = file_.string();
    } else {
      config_.Type = "sqlite";
      config_.DSN = "file:" + RandomName(prefix) + "?mode=memory&cache=shared";
    }
  }
  // Removes the file or drops the MariaDB or PostgreSQL database; close every handle on it
  // first.
  ~TestDatabase() {
    if (!file_.empty()) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(file_.string() + suffix);
      }
    }
    if (backend_ == Backend::MySql) {
      try {
        soci::session admin(*soci::factory_mysql(), ServerConnectString());
        admin << "DROP DATABASE IF EXISTS `" + config_.DbName + "`";
      } catch (const soci::soci_error& e) {
        ADD_FAILURE() << "dropping the test database failed: " << e.what();
      }
    }
    if (backend_ == Backend::Postgres) {
      try {
        soci::session admin(*soci::factory_postgresql(),
                            ServerConnectString() + " dbname=postgres");
        admin << "DROP DATABASE IF EXISTS \"" + config_.DbName + "\" WITH (FORCE)";
      } catch (const soci::soci_error& e) {
        ADD_FAILURE() << "dropping the test database failed: " << e.what();
      }
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const { return backend_; }
  data::DatabaseConfig& config() { return config_; }
  const data::DatabaseConfig& config() const { return config_; }

  std::string ServerConnectString() const {
    return "host=" + config_.Host + " port=" + std::to_string(config_.Port) +
           " user=" + config_.Username + " password='" + config_.Password + "'";
  }

  // Opens the database without migrating or seeding it; null (and a test failure) on error.
  std::unique_ptr<data::Database> Open() const {
    auto db = data::Database::Open(config_);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Opens and migrates it (no seed); throws on error.
  std::unique_ptr<data::Database> OpenMigrated() const {
    std::unique_ptr<data::Database> db = Open();
    if (!db) {
      throw std::runtime_error("database did not open");
    }
    if (auto migrated = db->migrate(); !migrated) {
      throw std::runtime_error(migrated.error().Message());
    }
    return db;
  }

 private:
  Backend backend_;
  data::DatabaseConfig config_;
  std::filesystem::path file_;  // the SQLite file, removed afterwards
};

}  // namespace quillora::testing

// Runs every TEST_P of `fixture` (a TestWithParam<Backend>) on each engine.
#define QUILLORA_DB_TEST_SUITE(fixture)                                                \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture,                                           \
                           ::testing::Values(::quillora::testing::Backend::Sqlite,     \
                                             ::quillora::testing::Backend::SqliteFile, \
                                             ::quillora::testing::Backend::MySql,      \
                                             ::quillora::testing::Backend::Postgres),  \
                           ::quillora::testing::BackendName)
