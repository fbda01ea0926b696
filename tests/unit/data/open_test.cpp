/*
 * Checks how a database is opened: which type names are accepted, what a failure says, what
 * reaches the log and which session settings result. The OpenTest cases build their own
 * configuration, and the ones that need a real server skip themselves when its environment
 * variables are not set. The ConnectTest cases take the engine and configuration from the fixture.
 * Where log lines matter, the LogCapture is created before the open call, since that is when they
 * are written.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port that nothing listens on.
int ClosedPort() {
  // The port in addr is zero, so bind lets the kernel pick a free one and getsockname reads it
  // back. The socket never listens and is closed again, so a connection to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The port is held in network byte order. Without ntohs, 8080 would read as 36895 on a
  // little-endian machine.
  return ntohs(addr.sin_port);
}

// Type names are compared with their exact case, and "postgresql" is no alias for "postgres". The
// empty string is refused too, with a message that ends after the colon and space.
TEST(OpenTest, DatabaseTypeMustBeExact) {
  for (const char* type : {"MySQL", "SQLite", "", "PostgreSQL", "postgresql"}) {
    DatabaseConfig config;
    config.Type = type;
    auto db = NewDatabase(config);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), std::string("unsupported database type: ") + type);
  }
}

TEST(OpenTest, UnreachableMySqlFailsCleanlyAndMasksThePassword) {
  InitTestConfig({{"QUILLORA_ADMIN_PASSWORD", "x"}});
  DatabaseConfig config;
  config.Type = "mysql";
  config.Host = "127.0.0.1";
  config.Port = ClosedPort();
  // User name and password are the same text, and the database name contains it. This shows that
  // the password is masked wherever it occurs in the line: "quillora_hunter2" is logged as
  // "quillora_******".
  config.Username = "hunter2";
  config.Password = "hunter2";
  config.DbName = "quillora_hunter2";
  LogCapture logs;
  auto db = NewDatabase(config);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), StartsWith("unable to create database: "));
  EXPECT_TRUE(
      logs.Contains("using database: ******:******@tcp(127.0.0.1:" + std::to_string(config.Port) +
                    ")/quillora_******?charset=utf8mb4&parseTime=True&loc=UTC"));
  // Looks for the bare password in the whole capture, so a logged error must not contain it
  // either.
  EXPECT_FALSE(logs.Contains("hunter2"));
}

TEST(OpenTest, RefusedPostgresLoginFailsCleanly) {
  if (!::quillora::testing::PostgresAvailable()) {
    GTEST_SKIP() << "QUILLORA_TEST_PG_* not set";
  }
  DatabaseConfig config;
  config.Type = "postgres";
  config.Host = Env("QUILLORA_TEST_PG_HOST");
  config.Port = std::atoll(Env("QUILLORA_TEST_PG_PORT"));
  config.Username = Env("QUILLORA_TEST_PG_USER");
  config.Password = "not-the-password";
  config.SSLMode = "disable";
  config.DbName = "quillora_never_created";
  LogCapture logs;
  auto db = NewDatabase(config);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), StartsWith("unable to open database: "));
  // This text comes from the server, so the test needs one that really asks this user for a
  // password.
  EXPECT_THAT(db.error().Message(), HasSubstr("password authentication failed"));
  EXPECT_FALSE(logs.Contains("not-the-password"));
}

TEST(OpenTest, RefusedMySqlLoginFailsCleanly) {
  if (!MySqlAvailable()) {
    GTEST_SKIP() << "QUILLORA_TEST_MYSQL_* not set";
  }
  DatabaseConfig config;
  config.Type = "mysql";
  config.Host = Env("QUILLORA_TEST_MYSQL_HOST");
  config.Port = std::atoll(Env("QUILLORA_TEST_MYSQL_PORT"));
  config.Username = Env("QUILLORA_TEST_MYSQL_USER");
  config.Password = "not-the-password";
  config.DbName = "quillora_never_created";
  auto db = NewDatabase(config);
  ASSERT_FALSE(db);
  // A refused MySQL login already fails at the create step, while the PostgreSQL case above
  // reports the open step.
  EXPECT_THAT(db.error().Message(), StartsWith("unable to create database: "));
  EXPECT_THAT(db.error().Message(), HasSubstr("Access denied"));
}

TEST(OpenTest, UnopenableSqliteFileFails) {
  DatabaseConfig config;
  config.Type = "sqlite";
  // SQLite creates a missing file but not a missing directory, so this path cannot be opened.
  config.DSN = "/nonexistent-directory/quillora.db";
  auto db = NewDatabase(config);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), StartsWith("unable to open database: "));
}

TEST(OpenTest, DefaultSqliteDatabaseLivesInMemoryOnly) {
  DatabaseConfig config;
  config.Type = "sqlite";
  for (int start = 0; start < 2; ++start) {
    LogCapture logs;
    // The database is local to the loop body, so it is closed at the end of each round. A shared
    // in-memory database disappears with its last connection.
    auto db = Database::Open(config);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_TRUE(logs.Contains("using sqlite database: file::memory:?cache=shared"));
    // Each start finds an empty database: the previous one went with its connection.
    auto migrated = (*db)->migrate();
    ASSERT_TRUE(migrated);
    // A count above zero in the second round proves that the tables of the first round are gone;
    // otherwise there would be nothing to create.
    EXPECT_GT(*migrated, 0);
    Resource r;
    r.ResourceIdentifier = "gone";
    ASSERT_TRUE((*db)->SaveResource(r));
  }
}

TEST(OpenTest, ConcurrentWritersOnASharedCacheFileNeverFail) {
  // Connections to a shared cache lock its tables against each other; the file has to be used
  // through one connection like the in-memory database.
  InitTestConfig({{"QUILLORA_ADMIN_PASSWORD", "x"}});
  // The random name keeps test runs in the same temporary directory from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / (RandomName("quillora_shared_") + ".db");
  DatabaseConfig config;
  config.Type = "sqlite";
  config.DSN = "file:" + file.string() + "?cache=shared";
  {
    // The inner block closes the database before its files are removed below.
    auto db = Database::Open(config);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->migrate());
    constexpr int kThreads = 8;
    constexpr int kWrites = 25;
    // Each thread writes only to its own slot, so no lock is needed, and the slots are read after
    // the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index t is copied because the loop goes on changing it; everything else captured
      // outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kWrites && errors[t].empty(); ++i) {
          Resource r;
          // Identifiers differ across threads and rounds, for example "r3_7", so none of the 8 *
          // 25 = 200 writes can fail as a duplicate.
          r.ResourceIdentifier = "r" + std::to_string(t) + "_" + std::to_string(i);
          if (Status s = (*db)->SaveResource(r); !s) {
            errors[t] = s.error().Message();
          } else if (auto all = (*db)->GetAllResources(); !all) {
            errors[t] = all.error().Message();
          }
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    for (const auto& e : errors) {
      EXPECT_EQ(e, "");
    }
  }
  // The empty suffix is the database file itself and the others are SQLite's side files. Removing
  // a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(file.string() + suffix);
  }
}

class ConnectTest : public DbTest {};

TEST_P(ConnectTest, LogsTheDatabaseAndHasAPool) {
  LogCapture logs;
  db_ = OpenRaw();
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->CheckConnectionPool());
  EXPECT_TRUE(logs.Contains("database statement tracing: off"));
  if (IsMySql()) {
    // The user name stays readable here, unlike in the case above where it equals the password.
    EXPECT_TRUE(logs.Contains("using database: " + config_.Username + ":******@tcp("));
    EXPECT_FALSE(logs.Contains(config_.Password));
    // The session time zone is UTC whatever the server's own.
    auto tz = db_->WithSession("unable to read time zone", [](Connection& c) {
      return c.Scalar<std::string>("SELECT @@session.time_zone");
    });
    ASSERT_TRUE(tz && *tz);
    EXPECT_EQ(**tz, "+00:00");
  } else if (IsPostgres()) {
    EXPECT_TRUE(logs.Contains("using postgres database: host=" + config_.Host +
                              " port=" + std::to_string(config_.Port) +
                              " dbname=" + config_.DbName + " user=" + config_.Username));
    EXPECT_FALSE(logs.Contains(config_.Password));
    // UTC and the ISO date form whatever the server's defaults, and bytea in its hex form.
    auto settings = db_->WithSession("unable to read settings", [](Connection& c) {
      return c.Scalar<std::string>(
          "SELECT current_setting('TimeZone') || ' ' || current_setting('DateStyle') || ' ' || "
          "current_setting('bytea_output')");
    });
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ(**settings, "UTC ISO, YMD hex");
  } else {
    EXPECT_TRUE(logs.Contains("using sqlite database: " + config_.DSN));
  }
}

TEST_P(ConnectTest, ExistingServerDatabaseIsKept) {
  if (IsSqlite()) {
    GTEST_SKIP() << "MySQL and PostgreSQL only";
  }
  db_ = OpenRaw();
  ASSERT_TRUE(db_);
  ASSERT_TRUE(db_->migrate());
  Resource r;
  r.ResourceIdentifier = "kept";
  ASSERT_TRUE(db_->SaveResource(r));
  // The first database is closed before the second open, so what is found afterwards was stored on
  // the server.
  db_.reset();
  db_ = OpenRaw();  // finds the database this time
  ASSERT_TRUE(db_);
  auto migrated = db_->migrate();
  ASSERT_TRUE(migrated);
  // Zero changes show that the complete schema was found, and the count below shows that the row
  // survived.
  EXPECT_EQ(*migrated, 0);
  EXPECT_EQ(Count(*db_, "resources"), 1);
}

QUILLORA_DB_TEST_SUITE(ConnectTest);

}  // namespace
}  // namespace quillora::data::testing
