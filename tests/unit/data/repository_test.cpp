/*
 * Checks the storage layer on the engine chosen by the test parameter, both through its repository
 * operations and through the connection beneath them. A case starts from a migrated database,
 * writes objects, reads them back and compares fields, row counts or error texts. Saving also
 * fills in the object passed to it (id, times), and later steps build on that: a permission needs
 * the id of its saved resource, and a second save of the same object is an update. The later cases
 * cover statements and threads working together: rollback, joining an outer transaction, queuing
 * for connections and seeing another connection's commits.
 */
#include <atomic>
#include <future>
#include <thread>

#include "common/clock.hpp"
#include "db_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RepositoryTest : public DbTest {};

// The parse result is dereferenced unchecked, so the text must be a valid database time in the
// full form used here, such as "2024-01-14 09:05:03.123".
TimePoint At(const char* text) {
  return *ParseDbTime(text);
}

// The values are picked to break a careless conversion: fractions finer than the column, a
// negative number, bytes that are not text, and fields left unset.
TEST_P(RepositoryTest, RoundTripsTimesBooleansBytesAndEnums) {
  Database& db = Migrated();
  // 123 ms plus 456,789 ns puts the clock at .123456789 of a second. If the save returned that
  // unrounded, the object in memory would differ from the row read back, and the CreatedAt
  // comparison below would fail.
  auto clock = std::make_shared<ManualClock>(At("2024-01-14 09:05:03.123") +
                                             std::chrono::nanoseconds(456789));
  db.SetClock(clock);

  Settings settings;
  settings.AppName = "Quillora";
  settings.Issuer = "https://issuer.example";
  settings.PasswordPolicy = PasswordPolicy::High;
  settings.SelfRegistrationEnabled = true;
  settings.SMTPEnabled = false;
  settings.IncludeOpenIDConnectClaimsInAccessToken = true;
  settings.SMTPPort = 587;
  settings.TokenExpirationInSeconds = -1;
  // The explicit length 10 is needed because the literal starts with a NUL, at which a plain C
  // string would end. With 22 bytes of 0x80 the key is 32 bytes long. Quotes, backslash, % and _
  // would be damaged by wrong escaping, and the high bytes do not form valid UTF-8.
  settings.AESEncryptionKey = std::string("\0\x01\xff\xfe'\"\\%_;", 10) + std::string(22, '\x80');
  settings.SessionAuthenticationKey = std::string(64, '\0');
  settings.SessionEncryptionKey = "plain text key of 32 bytes......";
  ASSERT_TRUE(db.SaveSettings(settings));
  // The id the database gave to the first row of a new table is written back into the saved
  // object.
  EXPECT_EQ(settings.Id, 1u);
  // Saved times are what the database keeps: the clock truncated to the millisecond.
  EXPECT_EQ(FormatDbTime(settings.CreatedAt), "2024-01-14 09:05:03.123");
  EXPECT_EQ(settings.CreatedAt, TruncateToDbPrecision(settings.CreatedAt));

  auto loaded = db.GetSettings();
  // Two layers are checked: the Result for an error, then the optional for a missing row. The
  // message tells the two apart, since error() may be read only when the Result failed.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "absent" : loaded.error().Message());
  const Settings& s = **loaded;
  EXPECT_EQ(s.CreatedAt, settings.CreatedAt);
  EXPECT_EQ(s.UpdatedAt, settings.UpdatedAt);
  EXPECT_EQ(s.PasswordPolicy, PasswordPolicy::High);
  EXPECT_TRUE(s.SelfRegistrationEnabled);
  // Not set above, so this is the default of the struct after a trip through the table.
  EXPECT_FALSE(s.SelfRegistrationRequiresEmailVerification);
  EXPECT_FALSE(s.SMTPEnabled);
  EXPECT_TRUE(s.IncludeOpenIDConnectClaimsInAccessToken);
  EXPECT_EQ(s.SMTPPort, 587);
  EXPECT_EQ(s.TokenExpirationInSeconds, -1);
  EXPECT_EQ(s.AESEncryptionKey, settings.AESEncryptionKey);
  EXPECT_EQ(s.SessionAuthenticationKey, settings.SessionAuthenticationKey);
  EXPECT_EQ(s.SessionEncryptionKey, settings.SessionEncryptionKey);
  EXPECT_EQ(s.SMTPHost, "");

  User user;
  user.Subject = "6f0c6d8e-1d5c-4a6b-9e2f-3a4b5c6d7e8f";
  user.PasswordHash = "hash";
  user.Email = "a@example.test";
  // A date before 1970, which lies on the negative side of the Unix epoch; the next value is the
  // last millisecond of a leap day.
  user.BirthDate = At("1961-04-12 00:00:00.000");
  user.EmailVerificationCodeIssuedAt = At("2024-02-29 23:59:59.999");
  user.OTPEnabled = true;
  ASSERT_TRUE(db.SaveUser(user));
  auto read = db.WithSession("unable to fetch user from database", [&](Connection& c) {
    return c.First<User>("WHERE " + c.dialect().Quote("subject") + " = :s", user.Subject);
  });
  ASSERT_TRUE(read && *read);
  const User& u = **read;
  EXPECT_EQ(u.BirthDate, user.BirthDate);
  EXPECT_EQ(u.GetDateOfBirthFormatted(), "1961-04-12");
  EXPECT_EQ(u.EmailVerificationCodeIssuedAt, user.EmailVerificationCodeIssuedAt);
  // A time that was not set must come back as absent and not as some zero time, so the optional
  // survives the trip as NULL.
  EXPECT_FALSE(u.PhoneNumberVerificationCodeIssuedAt.has_value());
  EXPECT_FALSE(u.ForgotPasswordCodeIssuedAt.has_value());
  EXPECT_TRUE(u.OTPEnabled);
  EXPECT_FALSE(u.Enabled);
  EXPECT_FALSE(u.EmailVerified);
}

TEST_P(RepositoryTest, LargeUnsignedIdsRoundTrip) {
  Database& db = Migrated();
  if (IsPostgres()) {
    // PostgreSQL has no unsigned integers: ids end at 2^63 - 1, and a larger one is refused
    // rather than stored as another number.
    Resource last;
    // 2^63 - 1, the largest signed 64-bit value; the id below is 2^63 + 1, which reinterpreted as
    // signed would turn into -(2^63 - 1).
    last.Id = Id{9'223'372'036'854'775'807ULL};
    last.ResourceIdentifier = "last";
    ASSERT_TRUE(db.SaveResource(last));
    Resource beyond;
    beyond.Id = Id{9'223'372'036'854'775'809ULL};
    beyond.ResourceIdentifier = "beyond";
    LogCapture logs;
    auto saved = db.SaveResource(beyond);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().Message(), ::testing::HasSubstr("out of range"));
    // Only "last" is there: the refused id left no row behind under another number.
    EXPECT_EQ(Count(db, "resources"), 1);
    return;
  }
  // Both ids are above 2^63 - 1, so a step that passes them through a signed 64-bit integer would
  // make them negative. The second is 616 below 2^64. No row has these ids yet, so the save
  // inserts under them.
  for (Id id : {Id{9'223'372'036'854'775'809ULL}, Id{18'446'744'073'709'551'000ULL}}) {
    Resource r;
    r.Id = id;
    // The last three digits keep the identifiers apart: "res809" and "res0".
    r.ResourceIdentifier = "res" + std::to_string(id % 1000);
    ASSERT_TRUE(db.SaveResource(r));
    auto back = db.WithSession("unable to fetch resource from database", [&](Connection& c) {
      return c.First<Resource>("WHERE id = :id", id);
    });
    ASSERT_TRUE(back && *back) << id;
    EXPECT_EQ((*back)->Id, id);
    EXPECT_EQ((*back)->ResourceIdentifier, r.ResourceIdentifier);
  }
}

TEST_P(RepositoryTest, SaveUpdatesByIdAndInsertsUnderAMissingId) {
  Database& db = Migrated();
  auto clock = std::make_shared<ManualClock>(At("2024-01-14 09:00:00.000"));
  db.SetClock(clock);
  Resource r;
  r.ResourceIdentifier = "orders";
  ASSERT_TRUE(db.SaveResource(r));
  const TimePoint created = r.CreatedAt;

  // From here on the clock stands still, so both saves below write the same UpdatedAt and the
  // second one really changes nothing in the row.
  clock->Advance(std::chrono::milliseconds(1500));
  r.Description = "Orders API";
  ASSERT_TRUE(db.SaveResource(r));
  // Saving identical values again still finds the row (MySQL reports no change for it).
  ASSERT_TRUE(db.SaveResource(r));
  // Had the unchanged row been taken for a missing one, the save would have gone on to an insert
  // under an id already in use.
  EXPECT_EQ(Count(db, "resources"), 1);

  auto back = db.WithSession("unable to fetch resource from database", [&](Connection& c) {
    return c.First<Resource>("WHERE id = :id", r.Id);
  });
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Description, "Orders API");
  EXPECT_EQ((*back)->CreatedAt, created);
  // Only UpdatedAt moved, to 09:00:01.500; CreatedAt keeps the time of the insert.
  EXPECT_EQ((*back)->UpdatedAt, created + std::chrono::milliseconds(1500));

  Resource missing;
  // An id set by the caller without a row behind it is kept, not replaced by a generated one, and
  // the row counts as new: its CreatedAt is the current time.
  missing.Id = 77;
  missing.ResourceIdentifier = "billing";
  ASSERT_TRUE(db.SaveResource(missing));
  EXPECT_EQ(missing.Id, 77u);
  EXPECT_EQ(missing.CreatedAt, clock->Now());
  EXPECT_EQ(Count(db, "resources"), 2);
}

TEST_P(RepositoryTest, NullTextReadsAsEmpty) {
  Database& db = Migrated();
  // Written in plain SQL because the repository would fill in columns itself; those not named here
  // are left to the table. The numbers 5 to 10 all differ, so a value read from the wrong column
  // or row shows.
  Sql(db,
      "INSERT INTO clients (client_identifier, enabled, consent_required, is_public, "
      "authorization_code_enabled, client_credentials_enabled, token_expiration_in_seconds, "
      "refresh_token_offline_idle_timeout_in_seconds, "
      "refresh_token_offline_max_lifetime_in_seconds, "
      "include_open_id_connect_claims_in_access_token, default_acr_level) VALUES "
      "('c1', TRUE, FALSE, TRUE, FALSE, TRUE, 5, 6, 7, 'on', 'urn:quillora:pwd'), "
      "('c2', FALSE, TRUE, FALSE, TRUE, FALSE, 8, 9, 10, 'off', 'urn:quillora:pwd')");
  Sql(db, "UPDATE clients SET description = 'second' WHERE client_identifier = 'c2'");
  // Reading several rows through one buffer must not carry a value into a NULL of a later row.
  Sql(db, "UPDATE clients SET description = 'first' WHERE client_identifier = 'c1'");
  Sql(db, "UPDATE clients SET description = NULL WHERE client_identifier = 'c2'");
  // The order matters: c1 with "first" has to be read before c2 with NULL, or a value left over in
  // the buffer would go unnoticed.
  auto clients = db.WithSession("unable to fetch clients from database",
                                [](Connection& c) { return c.All<Client>("ORDER BY id"); });
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 2u);
  EXPECT_EQ((*clients)[0].Description, "first");
  EXPECT_EQ((*clients)[1].Description, "");
  EXPECT_EQ((*clients)[1].ClientSecretEncrypted, "");
  // Unlike the optional times of a user, a plain time field without a value reads as the default
  // TimePoint.
  EXPECT_EQ((*clients)[1].CreatedAt, TimePoint{});
  EXPECT_TRUE((*clients)[0].IsPublic);
  EXPECT_FALSE((*clients)[1].IsPublic);
  EXPECT_EQ((*clients)[1].RefreshTokenOfflineMaxLifetimeInSeconds, 10);
}

TEST_P(RepositoryTest, SaveClientWritesItsRowsAndLinksOnce) {
  Database& db = Migrated();
  Resource r;
  r.ResourceIdentifier = "orders";
  ASSERT_TRUE(db.SaveResource(r));
  Permission read;
  read.PermissionIdentifier = "read";
  read.ResourceId = r.Id;
  ASSERT_TRUE(db.SavePermission(read));

  Client client;
  client.ClientIdentifier = "shop";
  client.RedirectURIs.resize(2);
  client.RedirectURIs[0].URI = "https://shop.example/cb";
  client.RedirectURIs[1].URI = "https://shop.example/cb2";
  client.WebOrigins.resize(1);
  client.WebOrigins[0].Origin = "https://shop.example";
  // Copies the permission, so it has to come after SavePermission has given it the id that the
  // link row needs.
  client.Permissions = {read};
  ASSERT_TRUE(db.SaveClient(client));
  ASSERT_TRUE(db.SaveClient(client));  // related rows now have ids: nothing is added again

  EXPECT_EQ(Count(db, "clients"), 1);
  EXPECT_EQ(Count(db, "redirect_uris"), 2);
  EXPECT_EQ(Count(db, "web_origins"), 1);
  EXPECT_EQ(Count(db, "clients_permissions"), 1);
  // The save sets the parent id and the new id on the related rows inside the object; the second
  // save recognizes them by those ids.
  EXPECT_EQ(client.RedirectURIs[1].ClientId, client.Id);
  EXPECT_NE(client.RedirectURIs[0].Id, 0u);
}

// Three clients with two URIs each; the middle client is left out of the query and must not appear
// in the result.
TEST_P(RepositoryTest, AllWhereInLoadsRowsOfSeveralParents) {
  Database& db = Migrated();
  std::vector<Id> ids;
  for (const char* name : {"a", "b", "c"}) {
    Client client;
    client.ClientIdentifier = name;
    client.RedirectURIs.resize(2);
    // "/2" is saved before "/1", so sorting by uri gives a different order than sorting by id.
    client.RedirectURIs[0].URI = std::string("https://") + name + "/2";
    client.RedirectURIs[1].URI = std::string("https://") + name + "/1";
    ASSERT_TRUE(db.SaveClient(client));
    ids.push_back(client.Id);
  }
  auto uris = db.WithSession("unable to fetch redirect uris", [&](Connection& c) {
    // An empty IN list is a syntax error on MySQL and PostgreSQL, so no ids has to mean no rows
    // rather than a failed statement.
    auto none = c.AllWhereIn<RedirectURI>("client_id", {});
    EXPECT_TRUE(none.empty());
    return c.AllWhereIn<RedirectURI>("client_id", {ids[0], ids[2]}, "uri");
  });
  ASSERT_TRUE(uris) << uris.error().Message();
  std::vector<std::string> got;
  for (const auto& u : *uris) {
    got.push_back(u.URI);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"https://a/1", "https://a/2", "https://c/1", "https://c/2"}));
}

TEST_P(RepositoryTest, AddUserPermissionNeedsBothSidesAndLinksOnce) {
  Database& db = Migrated();
  Resource r;
  r.ResourceIdentifier = "orders";
  ASSERT_TRUE(db.SaveResource(r));
  Permission p;
  p.PermissionIdentifier = "read";
  p.ResourceId = r.Id;
  ASSERT_TRUE(db.SavePermission(p));
  User u;
  u.Subject = "s";
  u.Email = "u@example.test";
  ASSERT_TRUE(db.SaveUser(u));

  ASSERT_TRUE(db.AddUserPermission(u.Id, p.Id));
  ASSERT_TRUE(db.AddUserPermission(u.Id, p.Id));
  EXPECT_EQ(Count(db, "users_permissions"), 1);

  // The offset of 100 leads to an id without a row. Each side is missing once while the other
  // exists, so the message shows which lookup failed.
  auto noUser = db.AddUserPermission(u.Id + 100, p.Id);
  ASSERT_FALSE(noUser);
  EXPECT_THAT(noUser.error().Message(), StartsWith("unable to fetch user from database"));
  auto noPermission = db.AddUserPermission(u.Id, p.Id + 100);
  ASSERT_FALSE(noPermission);
  EXPECT_THAT(noPermission.error().Message(),
              StartsWith("unable to fetch permission from database"));
  EXPECT_EQ(Count(db, "users_permissions"), 1);
}

// The identifier is unique by itself, not per resource: "read" under resource a blocks "read"
// under resource b.
TEST_P(RepositoryTest, UniquePermissionIdentifierSpansResources) {
  Database& db = Migrated();
  Resource a, b;
  a.ResourceIdentifier = "a";
  b.ResourceIdentifier = "b";
  ASSERT_TRUE(db.SaveResource(a));
  ASSERT_TRUE(db.SaveResource(b));
  Permission first, second;
  first.PermissionIdentifier = second.PermissionIdentifier = "read";
  first.ResourceId = a.Id;
  second.ResourceId = b.Id;
  ASSERT_TRUE(db.SavePermission(first));
  LogCapture logs;
  auto duplicate = db.SavePermission(second);
  ASSERT_FALSE(duplicate);
  EXPECT_THAT(duplicate.error().Message(), StartsWith("unable to save permission in database: "));
  EXPECT_EQ(Count(db, "permissions"), 1);
  // The failed statement is in the log, with where it came from.
  EXPECT_TRUE(logs.Contains("ERR"));
  // The location is that of the repository code that ran the statement, not of this test. The
  // pattern stops at the colon, so it does not depend on the line number.
  EXPECT_TRUE(logs.Contains("file=data/repo_resources.cpp:"));
}

TEST_P(RepositoryTest, TransactionsCommitOrRollBackAsAWhole) {
  Database& db = Migrated();
  // Inserts on the connection it is given, hence inside the caller's transaction.
  auto insert = [](Connection& c, const char* identifier) {
    Resource r;
    r.ResourceIdentifier = identifier;
    c.Insert(r);
  };

  // A failing statement: the error names the step, the earlier insert is undone.
  auto failed = db.InTransaction("unable to do two things", [&](Connection& c) {
    insert(c, "one");
    // Replaces the text given to InTransaction as the prefix for errors from here on, which lets a
    // transaction of several steps say which one failed.
    c.SetOperation("unable to do the second thing");
    c.Exec("INSERT INTO no_such_table VALUES (1)");
  });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("unable to do the second thing: "));
  EXPECT_EQ(Count(db, "resources"), 0);

  // An error returned by the body is passed on unchanged, also rolling back.
  auto refused = db.InTransaction("unable to refuse", [&](Connection& c) -> Status {
    insert(c, "two");
    return Fail("nothing to see");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "nothing to see");
  EXPECT_EQ(Count(db, "resources"), 0);

  // An exception (a bug) rolls back and propagates.
  EXPECT_THROW(db.InTransaction("unable to throw",
                                [&](Connection& c) {
                                  insert(c, "three");
                                  throw std::logic_error("bug");
                                }),
               std::logic_error);
  EXPECT_EQ(Count(db, "resources"), 0);

  // Direct use of the session is wrapped and logged the same way.
  LogCapture logs;
  auto direct = db.WithSession("unable to go direct",
                               [](Connection& c) { c.sql() << "SELECT x FROM no_such_table"; });
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().Message(), StartsWith("unable to go direct: "));
  EXPECT_TRUE(logs.Contains("query=\"SELECT x FROM no_such_table\""));

  // Operations called inside a transaction join it on the same connection.
  auto nested = db.InTransaction("unable to nest", [&](Connection& c) -> Result<long long> {
    insert(c, "four");
    Resource r;
    r.ResourceIdentifier = "five";
    if (auto s = db.SaveResource(r); !s) {
      return Fail(s.error());
    }
    return Count(db, "resources");
  });
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ(*nested, 2);
  EXPECT_EQ(Count(db, "resources"), 2);
}

TEST_P(RepositoryTest, TracingLogsStatementsWithoutTheirValues) {
  // Set before the database is opened, as the configuration is handed over there.
  config_.TraceAll = true;
  db_ = OpenRaw();
  ASSERT_TRUE(db_);
  ASSERT_TRUE(db_->migrate());
  // Started after the migration, so the lines found below come from SaveUser alone.
  LogCapture logs;
  User u;
  u.Subject = "subject-1";
  u.PasswordHash = "$2a$10$very-secret-hash-value";
  ASSERT_TRUE(db_->SaveUser(u));
  EXPECT_TRUE(logs.Contains("sql statement took "));
  EXPECT_TRUE(logs.Contains("file=data/repo_users.cpp:"));
  EXPECT_TRUE(logs.Contains("INSERT INTO"));
  // The hash is a bound value: the log shows the statement's text but not what was bound to it.
  EXPECT_FALSE(logs.Contains("very-secret-hash-value"));
}

TEST_P(RepositoryTest, ConcurrentWritersNeverFail) {
  Database& db = Migrated();
  db.SetMaxConnections(8);  // fewer connections than threads on MySQL: callers queue
  constexpr int kThreads = 16;
  constexpr int kWrites = 50;
  std::atomic<int> failures{0};
  // Sized before the threads start and written by each thread only at its own index, so it needs
  // no lock. A slot keeps the last error of its thread.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        Resource r;
        r.ResourceIdentifier = "r" + std::to_string(t) + "_" + std::to_string(i);
        Status s = db.SaveResource(r);
        // True for i = 0, 10, 20, 30 and 40, so 5 times per thread and 80 times in all, and only
        // if the save before it worked.
        if (s && i % 10 == 0) {
          // Reads and multi-statement transactions interleave with the writes.
          s = db.InTransaction("unable to update", [&](Connection& c) {
                  r.Description = "updated";
                  // r has its id from SaveResource, so this updates the row and adds none; the
                  // final count stays at 16 * 50 = 800.
                  c.Save(r);
                  // The comparison only gives the body a value to return; map then drops it to fit
                  // Status, so what counts as a failure is an error.
                  return c.Scalar<long long>("SELECT COUNT(*) FROM resources").value_or(0) > 0;
                }).map([](bool) {});
        }
        if (!s) {
          ++failures;
          errors[t] = s.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Compared before the counter so that a failure shows its message, and only after the joins,
  // when no thread writes any more.
  for (const auto& e : errors) {
    EXPECT_EQ(e, "");
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(db, "resources"), kThreads * kWrites);
}

TEST_P(RepositoryTest, ConnectionsSeeWhatOtherConnectionsWrote) {
  // With a single connection the save of b would wait for the holder, while the holder waits for
  // that save.
  if (GetParam() == Backend::Sqlite) {
    GTEST_SKIP() << "one connection only";
  }
  Database& db = Migrated();
  Resource a;
  a.ResourceIdentifier = "a";
  ASSERT_TRUE(db.SaveResource(a));
  // A lookup of one row leaves its statement before the end of its result, on the connection
  // that the holder below then takes.
  ASSERT_TRUE(db.GetResourceByResourceIdentifier("a"));

  // Two signals fix the order: holding says that the other thread has its connection, written says
  // that b has been saved and may be read.
  std::promise<void> holding;
  std::promise<void> written;
  Result<std::vector<Resource>> seen = std::vector<Resource>{};
  std::thread holder([&] {
    auto held = db.WithSession("unable to hold a connection", [&](Connection&) {
      holding.set_value();
      written.get_future().wait();
      // Runs only after b is saved. A connection still reading from the snapshot of the earlier
      // lookup would find just "a", giving 1 row instead of 2.
      seen = db.GetAllResources();
    });
    EXPECT_TRUE(held) << held.error().Message();
  });
  holding.get_future().wait();
  Resource b;
  b.ResourceIdentifier = "b";
  Status saved = db.SaveResource(b);  // on a second connection: the first one is held
  // The release and the join come before the assertions: an ASSERT that returned early would leave
  // the holder waiting, and destroying a thread not yet joined ends the whole program.
  written.set_value();
  holder.join();
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->size(), 2u);
}

QUILLORA_DB_TEST_SUITE(RepositoryTest);

}  // namespace
}  // namespace quillora::data::testing
