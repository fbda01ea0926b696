// Runs each database test body on SQLite (a fresh in-memory database per test, which has one
// connection, and a fresh file, which has a pool of connections in write-ahead-log mode), on
// MariaDB when QUILLORA_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD are set and on PostgreSQL
// when QUILLORA_TEST_PG_HOST, _PORT, _USER and _PASSWORD are set (a fresh database per test,
// dropped afterwards).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "support/log_capture.hpp"
#include "support/test_database.hpp"

namespace quillora::data::testing {

using ::quillora::testing::Backend;
using ::quillora::testing::BackendName;
using ::quillora::testing::BackendText;
using ::quillora::testing::Env;
using ::quillora::testing::LogCapture;
using ::quillora::testing::MySqlAvailable;
using ::quillora::testing::RandomName;

// The configuration registry as a fresh start would read it from these variables.
inline void InitTestConfig(std::map<std::string, std::string> env) {
  config::InitConfig(
      [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) {
          return std::nullopt;
        }
        return it->second;
      },
      [] { return false; });
}

class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    InitTestConfig({{"QUILLORA_ADMIN_PASSWORD", "admin-Passw0rd!"}});
    if (!::quillora::testing::BackendAvailable(GetParam())) {
      GTEST_SKIP() << ::quillora::testing::BackendMissing(GetParam());
    }
    database_.emplace(GetParam());
    config_ = database_->config();
    if (GetParam() == Backend::SqliteFile) {
      file_ = config_.DSN;
    }
  }

  void TearDown() override {
    db_.reset();
    database_.reset();
    if (!file_.empty()) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(file_.string() + suffix);
      }
    }
  }

  bool IsMySql() const { return GetParam() == Backend::MySql; }
  bool IsPostgres() const { return GetParam() == Backend::Postgres; }
  bool IsSqlite() const {
    return GetParam() == Backend::Sqlite || GetParam() == Backend::SqliteFile;
  }

  std::string ServerConnectString() const { return database_->ServerConnectString(); }

  // Opens the test database without migrating or seeding it.
  std::unique_ptr<Database> OpenRaw() {
    auto db = Database::Open(config_);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Opens and migrates (no seed) into db_.
  Database& Migrated() {
    db_ = OpenRaw();
    if (!db_) {
      throw std::runtime_error("database did not open");
    }
    auto migrated = db_->migrate();
    if (!migrated) {
      throw std::runtime_error(migrated.error().Message());
    }
    return *db_;
  }

  long long Count(Database& db, const std::string& table) {
    auto n = db.WithSession("unable to count", [&](Connection& c) {
      return c.Scalar<long long>("SELECT COUNT(*) FROM " + c.dialect().Quote(table)).value_or(-1);
    });
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

  // Runs SQL directly (setting up a schema to migrate from, for example).
  void Sql(Database& db, const std::string& sql) {
    auto done = db.WithSession("unable to run test statement", [&](Connection& c) { c.Exec(sql); });
    ASSERT_TRUE(done) << done.error().Message();
  }

  std::optional<::quillora::testing::TestDatabase> database_;
  DatabaseConfig config_;
  std::unique_ptr<Database> db_;
  std::filesystem::path file_;  // a SQLite file of the test, removed afterwards
};

// A DbTest whose database is opened and migrated before each test; what a test needs in it
// goes in SetUpDatabase(), which a skipped test does not run.
class MigratedDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    Migrated();
    SetUpDatabase();
  }
  virtual void SetUpDatabase() {}

  Database& db() { return *db_; }
};

}  // namespace quillora::data::testing
