// Runs each database test body on SQLite (a fresh in-memory database per test, which has one
// connection, and a fresh file, which has a pool of connections in write-ahead-log mode) and on
// MariaDB when QUILLORA_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD are set (a fresh database
// per test, dropped afterwards).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::data::testing {

enum class Backend { Sqlite, SqliteFile, MySql };

inline const char* BackendText(Backend b) {
  switch (b) {
    case Backend::Sqlite:
      return "Sqlite";
    case Backend::SqliteFile:
      return "SqliteFile";
    case Backend::MySql:
      break;
  }
  return "MySql";
}

inline void PrintTo(Backend b, std::ostream* os) {
  *os << BackendText(b);
}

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

inline const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

inline bool MySqlAvailable() {
  return Env("QUILLORA_TEST_MYSQL_HOST") && Env("QUILLORA_TEST_MYSQL_PORT") &&
         Env("QUILLORA_TEST_MYSQL_USER") && Env("QUILLORA_TEST_MYSQL_PASSWORD");
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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
    if (GetParam() == Backend::MySql) {
      if (!MySqlAvailable()) {
        GTEST_SKIP() << "QUILLORA_TEST_MYSQL_* not set";
      }
      config_.Type = "mysql";
      config_.Host = Env("QUILLORA_TEST_MYSQL_HOST");
      config_.Port = std::atoll(Env("QUILLORA_TEST_MYSQL_PORT"));
      config_.Username = Env("QUILLORA_TEST_MYSQL_USER");
      config_.Password = Env("QUILLORA_TEST_MYSQL_PASSWORD");
      config_.DbName = RandomName("quillora_test_");
      mysqlCreated_ = true;
    } else if (GetParam() == Backend::SqliteFile) {
      config_.Type = "sqlite";
      file_ = std::filesystem::temp_directory_path() / (RandomName("quillora_test_") + ".db");
      config_.DSN = file_.string();
    } else {
      config_.Type = "sqlite";
      config_.DSN = "file:" + RandomName("quillora_test_") + "?mode=memory&cache=shared";
    }
  }

  void TearDown() override {
    db_.reset();
    if (!file_.empty()) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(file_.string() + suffix);
      }
    }
    if (mysqlCreated_) {
      try {
        soci::session admin(*soci::factory_mysql(), ServerConnectString());
        admin << "DROP DATABASE IF EXISTS `" + config_.DbName + "`";
      } catch (const soci::soci_error& e) {
        ADD_FAILURE() << "dropping the test database failed: " << e.what();
      }
    }
  }

  bool IsMySql() const { return GetParam() == Backend::MySql; }

  std::string ServerConnectString() const {
    return "host=" + config_.Host + " port=" + std::to_string(config_.Port) +
           " user=" + config_.Username + " password='" + config_.Password + "'";
  }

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

  DatabaseConfig config_;
  std::unique_ptr<Database> db_;
  bool mysqlCreated_ = false;
  std::filesystem::path file_;  // the SQLite file, removed afterwards
};

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return BackendText(info.param);
}

}  // namespace quillora::data::testing

// Runs every TEST_P of `fixture` on both engines.
#define QUILLORA_DB_TEST_SUITE(fixture)                                                      \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture,                                                 \
                           ::testing::Values(::quillora::data::testing::Backend::Sqlite,     \
                                             ::quillora::data::testing::Backend::SqliteFile, \
                                             ::quillora::data::testing::Backend::MySql),     \
                           ::quillora::data::testing::BackendName)
