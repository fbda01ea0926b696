/*
 * Checks how codes, refresh tokens and revoked access tokens are read and spent. The read tests
 * share one graph of rows and compare both what was loaded and how many statements it took, so an
 * extra query fails a test just as a lost relation does. The single-use tests run from one table
 * of guards, first in sequence and then as a race between threads. A further test makes the
 * database itself report write conflicts through a trigger and counts the attempts. Times for the
 * list of revoked tokens are passed in as arguments, so expiry is tested without waiting.
 */
#include <atomic>
#include <functional>
#include <thread>

#include "repo_fixture.hpp"
#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class CodesTest : public RowsTest {
 protected:
  // A user with a direct permission, two attributes and two groups, each group with a permission
  // and an attribute; a client with a redirect URI, a web origin and a permission.
  struct Holder {
    Client client;
    User user;
    Group admins, staff;
    Permission read, write, pay;
  };
  // The rows are deliberately saved in an order that differs from the alphabet, and some links in
  // an order that differs from the rows they join, so the tests can tell which order a read
  // follows.
  Holder MakeHolder() {
    Holder h;
    Resource orders = MakeResource("orders");
    h.read = MakePermission(orders, "read");
    h.write = MakePermission(orders, "write");
    h.pay = MakePermission(orders, "pay");
    h.client = MakeClient("shop", {"https://shop.example/cb"}, {"https://shop.example"});
    // EXPECT is used because an ASSERT returns without a value on failure, which a function
    // returning a Holder cannot do.
    EXPECT_TRUE(db_->AddClientPermission(h.client.Id, h.read.Id));
    // Takes the first user id. Without it, alice and shop would each be the first row of their
    // table and could share an id, which would hide a join on the wrong column.
    MakeUser("someone-else");
    h.user = MakeUser("alice");
    EXPECT_TRUE(db_->AddUserPermission(h.user.Id, h.read.Id));
    MakeUserAttribute(h.user, "team");
    MakeUserAttribute(h.user, "floor");
    h.staff = MakeGroup("staff");
    h.admins = MakeGroup("admins");
    for (const Group* g : {&h.staff, &h.admins}) {
      Link(kUsersGroups, h.user.Id, g->Id);
      MakeGroupAttribute(*g, "of-" + g->GroupIdentifier);
    }
    Link(kGroupsPermissions, h.staff.Id, h.write.Id);
    Link(kGroupsPermissions, h.admins.Id, h.pay.Id);
    // Linked after pay but expected before it when read back, since write was created first.
    Link(kGroupsPermissions, h.admins.Id, h.write.Id);
    return h;
  }
};

// A template, because it is used with both user attributes and group attributes, which need only
// share a Key member.
std::vector<std::string> Keys(const auto& attributes) {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    out.push_back(a.Key);
  }
  return out;
}

std::vector<std::string> PermissionNames(const std::vector<Permission>& permissions) {
  std::vector<std::string> out;
  for (const auto& p : permissions) {
    out.push_back(p.PermissionIdentifier);
  }
  return out;
}

TEST_P(CodesTest, CodeByHashMatchesTheUsedFlagAndLoadsClientAndUser) {
  Database& db = MigratedTraced();
  Holder h = MakeHolder();
  // Belongs to the same client and user as the fresh code, so only the hash and the used flag can
  // tell the two apart.
  MakeCode(h.client, h.user, "used-hash", true);
  Code fresh = MakeCode(h.client, h.user, "fresh-hash");

  Result<std::optional<Code>> found;
  const int statements = StatementsIn([&] { found = db.GetCodeByCodeHash("fresh-hash", false); });
  // Code, client, user, redirect URIs, web origins, groups, their permissions (two statements
  // for two groups), their attributes, the user's permissions and attributes.
  EXPECT_EQ(statements, 11);
  ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().Message());
  const Code& code = **found;
  EXPECT_EQ(code.Id, fresh.Id);
  EXPECT_EQ(code.Code, "");  // only the hash is stored
  EXPECT_EQ(code.Client.ClientIdentifier, "shop");
  ASSERT_EQ(code.Client.RedirectURIs.size(), 1u);
  ASSERT_EQ(code.Client.WebOrigins.size(), 1u);
  // MakeHolder did link a permission to this client, so an empty list means that the read leaves
  // client permissions out.
  EXPECT_TRUE(code.Client.Permissions.empty());
  const User& u = code.User;
  EXPECT_EQ(u.Subject, "subject-alice");
  EXPECT_THAT(PermissionNames(u.Permissions), ElementsAre("read"));
  EXPECT_THAT(Keys(u.Attributes), ElementsAre("team", "floor"));
  ASSERT_EQ(IdsOf(u.Groups), (std::vector<Id>{h.staff.Id, h.admins.Id}));
  EXPECT_THAT(PermissionNames(u.Groups[0].Permissions), ElementsAre("write"));
  EXPECT_THAT(PermissionNames(u.Groups[1].Permissions), ElementsAre("write", "pay"));
  EXPECT_THAT(Keys(u.Groups[0].Attributes), ElementsAre("of-staff"));
  EXPECT_THAT(Keys(u.Groups[1].Attributes), ElementsAre("of-admins"));

  struct Case {
    const char* hash;
    bool used;
    bool present;
  };
  // The hash and the flag must both match. A known hash with the wrong flag gives the same empty
  // result as an unknown hash, and neither is an error.
  for (const Case& c : {Case{"used-hash", false, false}, Case{"used-hash", true, true},
                        Case{"fresh-hash", true, false}, Case{"unknown", false, false}}) {
    auto r = db.GetCodeByCodeHash(c.hash, c.used);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->has_value(), c.present) << c.hash << " used=" << c.used;
  }
}

TEST_P(CodesTest, RefreshTokenByJtiLoadsCodeClientAndUserClaims) {
  Database& db = Migrated();
  Holder h = MakeHolder();
  Code code = MakeCode(h.client, h.user, "hash");
  // A second token on the same code, so the lookup has to select by jti and cannot simply follow
  // the code.
  MakeRefreshToken(code, "jti-a");
  RefreshToken token = MakeRefreshToken(code, "jti-b");

  auto found = db.GetRefreshTokenByJti("jti-b");
  ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().Message());
  const RefreshToken& t = **found;
  EXPECT_EQ(t.Id, token.Id);
  EXPECT_FALSE(t.MaxLifetime.has_value());
  EXPECT_EQ(t.Code.Id, code.Id);
  EXPECT_EQ(t.Code.Client.ClientIdentifier, "shop");
  EXPECT_EQ(t.Code.User.Subject, "subject-alice");
  EXPECT_THAT(Keys(t.Code.User.Attributes), ElementsAre("team", "floor"));
  ASSERT_EQ(t.Code.User.Groups.size(), 2u);
  EXPECT_THAT(Keys(t.Code.User.Groups[1].Attributes), ElementsAre("of-admins"));

  auto absent = db.GetRefreshTokenByJti("jti-c");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// The token endpoint's and /userinfo's narrow reads: the user's claims (attributes, groups and
// their attributes) with the code, the refresh token or alone, each in two statements, and no
// more than each request uses.
TEST_P(CodesTest, NarrowTokenReadsLoadTheClaimsInTwoStatements) {
  Database& db = MigratedTraced();
  Holder h = MakeHolder();
  // Has no attributes, groups or permissions, which gives the reads below their smallest case.
  User plain = MakeUser("bob");
  MakeCode(h.client, h.user, "used-hash", true);
  Code code = MakeCode(h.client, h.user, "hash");
  Code plainCode = MakeCode(h.client, plain, "plain-hash");
  RefreshToken token = MakeRefreshToken(code, "jti-a");
  MakeRefreshToken(plainCode, "jti-plain");

  // Alice does hold a permission and so do her groups, so the empty lists prove that the narrow
  // reads skip them. The ASSERT on the groups leaves only this lambda when it fails; that is
  // enough to keep the indexing after it in range.
  auto expectClaims = [&](const User& u) {
    EXPECT_EQ(u.Subject, "subject-alice");
    EXPECT_TRUE(u.Permissions.empty());
    EXPECT_THAT(Keys(u.Attributes), ElementsAre("team", "floor"));
    ASSERT_EQ(IdsOf(u.Groups), (std::vector<Id>{h.staff.Id, h.admins.Id}));
    EXPECT_THAT(Keys(u.Groups[0].Attributes), ElementsAre("of-staff"));
    EXPECT_THAT(Keys(u.Groups[1].Attributes), ElementsAre("of-admins"));
    EXPECT_TRUE(u.Groups[0].Permissions.empty());
  };

  Result<std::optional<Code>> found;
  EXPECT_EQ(StatementsIn([&] { found = db.GetCodeForExchangeByCodeHash("hash", false); }), 2);
  ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().Message());
  EXPECT_EQ((*found)->Id, code.Id);
  // An untouched Client has id 0, so this shows that the relation was not filled in.
  EXPECT_EQ((*found)->Client.Id, 0u);  // the caller holds the client
  expectClaims((*found)->User);

  Result<std::optional<RefreshToken>> refresh;
  EXPECT_EQ(StatementsIn([&] { refresh = db.GetRefreshTokenForRefreshByJti("jti-a"); }), 2);
  ASSERT_TRUE(refresh && *refresh) << (refresh ? "absent" : refresh.error().Message());
  EXPECT_EQ((*refresh)->Id, token.Id);
  EXPECT_EQ((*refresh)->Code.Id, code.Id);
  EXPECT_EQ((*refresh)->Code.Scope, "openid");
  expectClaims((*refresh)->Code.User);

  // /userinfo's read: the user with the deny-list check of the token's jti, in the same two
  // statements; without a user row the list is asked on its own.
  const TimePoint now = *ParseDbTime("2024-05-01 10:00:00.000");
  // The expiry is an hour after a fixed `now`, so the entry does not depend on the date of the
  // run.
  ASSERT_TRUE(db.SaveRevokedAccessToken("jti-listed", now + std::chrono::hours(1), now));
  Result<Database::UserForAccessToken> read;
  EXPECT_EQ(StatementsIn([&] { read = db.GetUserForAccessToken("subject-alice", "jti-fresh"); }),
            2);
  ASSERT_TRUE(read && read->user) << (read ? "absent" : read.error().Message());
  EXPECT_EQ(read->user->Id, h.user.Id);
  EXPECT_FALSE(read->revoked);
  expectClaims(*read->user);
  read = db.GetUserForAccessToken("subject-alice", "jti-listed");
  ASSERT_TRUE(read && read->user);
  // A listed token still yields the user with all claims. The read does not withhold anything, so
  // a caller has to look at `revoked` itself.
  EXPECT_TRUE(read->revoked);
  expectClaims(*read->user);
  // A user without groups: no statement for them.
  EXPECT_EQ(StatementsIn([&] { read = db.GetUserForAccessToken("subject-bob", "jti-listed"); }), 1);
  ASSERT_TRUE(read && read->user);
  EXPECT_EQ(read->user->Id, plain.Id);
  EXPECT_TRUE(read->revoked);
  EXPECT_TRUE(read->user->Groups.empty());
  // With no such user the read still succeeds and still answers for the token: revoked is true for
  // jti-listed and false for jti-fresh. The view makes the comparison one of text and not of
  // pointers.
  for (const char* jti : {"jti-listed", "jti-fresh"}) {
    read = db.GetUserForAccessToken("nobody", jti);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_FALSE(read->user.has_value());
    EXPECT_EQ(read->revoked, std::string_view(jti) == "jti-listed") << jti;
  }

  // A user without attributes or groups; absent rows; the used flag.
  auto bare = db.GetRefreshTokenForRefreshByJti("jti-plain");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->Code.User.Id, plain.Id);
  EXPECT_TRUE((*bare)->Code.User.Attributes.empty());
  EXPECT_TRUE((*bare)->Code.User.Groups.empty());
  // Must throws when the Result holds an error, so these lines can fail only in two distinct ways:
  // an exception for a broken read, or a wrong presence for a wrong match.
  EXPECT_FALSE(Must(db.GetRefreshTokenForRefreshByJti("jti-none")).has_value());
  EXPECT_FALSE(Must(db.GetCodeForExchangeByCodeHash("used-hash", false)).has_value());
  EXPECT_TRUE(Must(db.GetCodeForExchangeByCodeHash("used-hash", true)).has_value());
  EXPECT_FALSE(Must(db.GetCodeForExchangeByCodeHash("unknown", false)).has_value());

  // The client row alone, and its permissions with their resources in one statement.
  Result<std::optional<Client>> client;
  EXPECT_EQ(StatementsIn([&] { client = db.GetClientRowByClientIdentifier("shop"); }), 1);
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->Id, h.client.Id);
  EXPECT_TRUE((*client)->RedirectURIs.empty());
  EXPECT_FALSE(Must(db.GetClientRowByClientIdentifier("none")).has_value());
  // The client now has read from MakeHolder and pay from here, the two names expected from the
  // joined read.
  ASSERT_TRUE(db.AddClientPermission(h.client.Id, h.pay.Id));
  Result<std::vector<Permission>> permissions;
  EXPECT_EQ(StatementsIn([&] { permissions = db.GetClientPermissionsWithResources(h.client.Id); }),
            1);
  ASSERT_TRUE(permissions);
  EXPECT_THAT(PermissionNames(*permissions), ElementsAre("read", "pay"));
  for (const Permission& p : *permissions) {
    EXPECT_EQ(p.Resource.ResourceIdentifier, "orders");
  }
  EXPECT_TRUE(Must(db.GetClientPermissionsWithResources(h.client.Id + 100)).empty());

  // The session is linked to a client on purpose: the empty list below then shows that the row was
  // read without its relations.
  UserSession session = MakeUserSession(h.user, "sid-1", {h.client.Id});
  Result<std::optional<UserSession>> row;
  EXPECT_EQ(StatementsIn([&] { row = db.GetUserSessionRowBySessionIdentifier("sid-1"); }), 1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Id, session.Id);
  EXPECT_TRUE((*row)->Clients.empty());
  EXPECT_FALSE(Must(db.GetUserSessionRowBySessionIdentifier("sid-2")).has_value());
}

// The single-use guards, each run on a fresh row.
struct Guard {
  const char* name;
  // Holds the row whose id is passed to `use`. The tests pass a code's id for "codes" and a
  // refresh token's id for anything else, so a guard on a third table needs a change there too.
  const char* table;
  // Boolean column that `use` sets; the tests paste it unquoted into their SQL.
  const char* flag;
  // Gives true when this call spent the row, false when the row was already spent or does not
  // exist, and an error only when the operation itself failed.
  std::function<Result<bool>(Database&, Id)> use;
};
const Guard kGuards[] = {
    {"MarkCodeAsUsed", "codes", "used", [](Database& db, Id id) { return db.MarkCodeAsUsed(id); }},
    {"RevokeRefreshToken", "refresh_tokens", "revoked",
     [](Database& db, Id id) { return db.RevokeRefreshToken(id); }},
    // Saves a token row exactly when it spends the code (checked below).
    {"SaveRefreshTokenSpendingCode", "codes", "used",
     [](Database& db, Id id) {
       // Shared by all calls, including those from concurrent threads, so each attempt has a jti
       // of its own: spending-0, spending-1 and so on. A losing call then loses because the code
       // is spent and not because its jti is a duplicate.
       static std::atomic<int> next{0};
       RefreshToken t;
       t.CodeId = id;
       t.RefreshTokenJti = "spending-" + std::to_string(next++);
       t.FirstRefreshTokenJti = t.RefreshTokenJti;
       t.RefreshTokenType = "Refresh";
       t.Scope = "openid";
       return db.SaveRefreshTokenSpendingCode(t, id);
     }},
};

TEST_P(CodesTest, SingleUseGuardsSucceedOnce) {
  Database& db = Migrated();
  // The test keeps its own pointer to the clock it hands to the database, so it can move the time
  // the repository sees.
  auto clock = std::make_shared<ManualClock>(*ParseDbTime("2024-05-01 10:00:00.000"));
  db.SetClock(clock);
  Client client = MakeClient("shop");
  User user = MakeUser("alice");
  int n = 0;
  for (const Guard& g : kGuards) {
    Code code = MakeCode(client, user, "hash-" + std::to_string(n++));
    // Picks the id that matches the guard's table. A token guard gets a new token, with the
    // guard's name as its jti.
    const Id id = std::string(g.table) == "codes" ? code.Id : MakeRefreshToken(code, g.name).Id;
    // Moves time on after the row was created, so an updated_at equal to the clock below can come
    // only from the guard's own write.
    clock->Advance(std::chrono::seconds(5));

    auto first = g.use(db, id);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(*first) << g.name;
    auto again = g.use(db, id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << g.name;
    // A row that does not exist answers like one already spent: false, without an error.
    auto missing = g.use(db, id + 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << g.name;

    EXPECT_EQ(CountWhere(g.table, std::string(g.flag) + " = TRUE AND id = :id", id), 1) << g.name;
    if (std::string(g.name) == "SaveRefreshTokenSpendingCode") {
      // Three calls were made, but only the first may leave a token; the repeated call must not
      // save one for a code it failed to spend.
      EXPECT_EQ(CountWhere("refresh_tokens", "code_id = :id", id), 1);
    }
    auto updated = db.WithSession("unable to read", [&](Connection& c) {
      return c.Scalar<TimePoint>(
          "SELECT updated_at FROM " + std::string(g.table) + " WHERE id = :id", id);
    });
    // The outer test is for a failed query, the inner one for a missing value, hence the two
    // dereferences below.
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ(**updated, clock->Now()) << g.name;
  }
}

TEST_P(CodesTest, SingleUseGuardsHaveOneWinnerAmongConcurrentCallers) {
  Database& db = Migrated();
  Client client = MakeClient("shop");
  User user = MakeUser("alice");
  int n = 0;
  for (const Guard& g : kGuards) {
    Code code = MakeCode(client, user, "hash-" + std::to_string(n++));
    const Id id = std::string(g.table) == "codes" ? code.Id : MakeRefreshToken(code, g.name).Id;
    constexpr int kThreads = 20;
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    // Holds the threads back until all of them exist. Without it the first could finish before the
    // last had started, and the calls would hardly overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The lambda captures by reference. That holds because the threads are joined within the
      // same pass of the loop, before the id, the counters and the flag go out of scope.
      threads.emplace_back([&] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        auto r = g.use(db, id);
        // Threads only count their outcome; the assertions run after the join. Of 20 callers one
        // must get true and the other 19 false, so losing the race must not surface as an error.
        if (!r) {
          ++errors;
        } else if (*r) {
          ++wins;
        }
      });
    }
    go = true;
    for (auto& th : threads) {
      th.join();
    }
    EXPECT_EQ(wins.load(), 1) << g.name;
    EXPECT_EQ(errors.load(), 0) << g.name;
    if (std::string(g.name) == "SaveRefreshTokenSpendingCode") {
      // The 19 losers had each prepared a token for the same code, and none of those rows may
      // remain.
      EXPECT_EQ(CountWhere("refresh_tokens", "code_id = :id", id), 1);
    }
  }
}

TEST_P(CodesTest, WriteConflictsStartTheTransactionAgain) {
  if (IsSqlite()) {
    GTEST_SKIP() << "write conflicts are MySQL and PostgreSQL errors";
  }
  Database& db = Migrated();
  Client client = MakeClient("shop");
  User user = MakeUser("alice");
  Code code = MakeCode(client, user, "hash");
  // How a cluster reports that another node wrote the row first (MySQL: a deadlock), or
  // PostgreSQL that another transaction did (a serialization failure or deadlock): here for the
  // first `conflicts` attempts. The count lives outside the transactions (a MyISAM table, a
  // PostgreSQL sequence), so that the rollback of each attempt keeps it.
  std::function<void(int)> conflictFor;
  // The steps that differ between the databases are assigned in the two branches, so the checks
  // that follow are written once for both.
  std::function<void()> brokenTrigger;
  std::function<void()> resetAttempts;
  std::string attemptsQuery;
  if (IsPostgres()) {
    Sql(db, "CREATE SEQUENCE attempts");
    // The limit is part of the function's text, so changing it means replacing the function. The
    // trigger refers to the function by name and picks up the new body.
    conflictFor = [&](int conflicts) {
      // A deadlock from the third conflict on, so that both answers count as lost races.
      Sql(db,
          "CREATE OR REPLACE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE "
          "n bigint := nextval('attempts'); BEGIN IF n <= " +
              std::to_string(conflicts) +
              " THEN IF n <= 2 THEN RAISE EXCEPTION 'could not serialize access' USING ERRCODE "
              "= 'serialization_failure'; END IF; RAISE EXCEPTION 'deadlock detected' USING "
              "ERRCODE = 'deadlock_detected'; END IF; RETURN NEW; END $$");
    };
    // Must come before CREATE TRIGGER, which needs the function to exist. With a limit of 2,
    // attempts 1 and 2 raise an error and attempt 3 goes through.
    conflictFor(2);
    Sql(db,
        "CREATE TRIGGER conflict BEFORE UPDATE ON codes FOR EACH ROW EXECUTE FUNCTION conflict()");
    // Still counts the attempt, then raises an error without a conflict code, so nothing marks it
    // as a lost race.
    brokenTrigger = [&] {
      Sql(db,
          "CREATE OR REPLACE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "PERFORM nextval('attempts'); RAISE EXCEPTION 'disk on fire'; END $$");
    };
    resetAttempts = [&] { Sql(db, "ALTER SEQUENCE attempts RESTART"); };
    attemptsQuery = "SELECT last_value FROM attempts";
  } else {
    Sql(db, "CREATE TABLE attempts (n INT NOT NULL, conflicts INT NOT NULL) ENGINE=MyISAM");
    Sql(db, "INSERT INTO attempts VALUES (0, 2)");
    // The counter goes up before it is compared, so with a limit of 2 the values 1 and 2 signal
    // and 3 passes. Error 1213 with state 40001 is what MySQL reports for a real deadlock.
    Sql(db,
        "CREATE TRIGGER conflict BEFORE UPDATE ON codes FOR EACH ROW BEGIN UPDATE attempts SET n "
        "= n + 1; IF (SELECT n <= conflicts FROM attempts) THEN SIGNAL SQLSTATE '40001' SET "
        "MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get lock'; END IF; "
        "END");
    // Here the limit is a column that the trigger reads, so an update is enough and the trigger
    // stays.
    conflictFor = [&](int conflicts) {
      Sql(db, "UPDATE attempts SET conflicts = " + std::to_string(conflicts));
    };
    // MySQL has no statement to replace a trigger's body, so it is dropped and created again.
    // State 45000 is the general one for user-defined errors and does not stand for a conflict.
    brokenTrigger = [&] {
      Sql(db, "DROP TRIGGER conflict");
      Sql(db,
          "CREATE TRIGGER conflict BEFORE UPDATE ON codes FOR EACH ROW BEGIN UPDATE attempts SET "
          "n = n + 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disk on fire'; END");
    };
    resetAttempts = [&] { Sql(db, "UPDATE attempts SET n = 0"); };
    attemptsQuery = "SELECT n FROM attempts";
  }
  LogCapture logs;  // the failed statements are logged; keep them out of the output
  // A failed or empty count becomes -1, which matches none of the expected numbers.
  auto attempts = [&] {
    auto n = db.WithSession("unable to count attempts", [&](Connection& c) {
      return c.Scalar<long long>(attemptsQuery).value_or(-1);
    });
    return n ? *n : -1;
  };

  auto spent = db.MarkCodeAsUsed(code.Id);
  ASSERT_TRUE(spent) << spent.error().Message();
  EXPECT_TRUE(*spent);
  // Two attempts met a conflict and the third succeeded. The caller saw only the success.
  EXPECT_EQ(attempts(), 3);

  // Spent meanwhile: the next attempt finds the code used.
  auto again = db.MarkCodeAsUsed(code.Id);
  ASSERT_TRUE(again) << again.error().Message();
  // The counter is already past the limit of 2, so the trigger raises nothing here and the answer
  // comes from the used flag.
  EXPECT_FALSE(*again);

  // A conflict on every attempt reaches the caller after a bounded number of them.
  Sql(db, "UPDATE codes SET used = FALSE");
  // The order matters. Setting the flag back is itself an update on codes and fires the trigger,
  // so it runs while the old limit still lets it through, and the counter is reset only after it.
  resetAttempts();
  conflictFor(1000);
  auto lost = db.MarkCodeAsUsed(code.Id);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Message(), StartsWith("unable to mark code as used in database: "));
  // The limit of 1000 lies far above the bound, so every attempt conflicts and the count shows
  // where the repository gives up: after the fifth.
  EXPECT_EQ(attempts(), 5);

  // Any other failure is not tried again.
  brokenTrigger();
  // The code is still unused, since none of the lost attempts took effect, so the next call gets
  // as far as the trigger again.
  resetAttempts();
  auto broken = db.MarkCodeAsUsed(code.Id);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("unable to mark code as used in database: "));
  EXPECT_EQ(attempts(), 1);
  // PostgreSQL needs the table's name to drop a trigger, MySQL does not. The trigger goes first
  // because it uses the counter dropped after it.
  Sql(db, IsPostgres() ? "DROP TRIGGER conflict ON codes" : "DROP TRIGGER conflict");
  Sql(db, IsPostgres() ? "DROP SEQUENCE attempts" : "DROP TABLE attempts");
}

TEST_P(CodesTest, RevokingByCodeReachesEveryTokenOfThatCodeOnly) {
  Database& db = Migrated();
  Client client = MakeClient("shop");
  User user = MakeUser("alice");
  Code replayed = MakeCode(client, user, "hash-replayed");
  Code other = MakeCode(client, user, "hash-other");
  MakeRefreshToken(replayed, "first");
  MakeRefreshToken(replayed, "rotated");
  MakeRefreshToken(other, "kept");
  // Already revoked before the call under test, so the number it returns can be told apart from
  // the number of tokens the code has.
  ASSERT_TRUE(db.RevokeRefreshToken(MakeRefreshToken(replayed, "spent").Id));

  auto revoked = db.RevokeRefreshTokensByCodeId(replayed.Id);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(*revoked, 2);  // the one already revoked is not counted
  // All three tokens of the replayed code end up revoked: first and rotated by this call, spent by
  // the earlier one.
  EXPECT_EQ(CountWhere("refresh_tokens", "revoked = TRUE AND code_id = :id", replayed.Id), 3);
  EXPECT_EQ(CountWhere("refresh_tokens", "revoked = FALSE AND code_id = :id", other.Id), 1);
}

TEST_P(CodesTest, RevokedAccessTokensAreListedUntilTheirExpiry) {
  Database& db = Migrated();
  const TimePoint now = *ParseDbTime("2024-05-01 10:00:00.000");
  const auto at = [&](int seconds) { return now + std::chrono::seconds(seconds); };
  ASSERT_TRUE(db.SaveRevokedAccessToken("jti-a", at(300), now));
  // Saving again changes nothing; a second token joins the list.
  ASSERT_TRUE(db.SaveRevokedAccessToken("jti-a", at(900), now));
  ASSERT_TRUE(db.SaveRevokedAccessToken("jti-b", at(600), now));
  auto listed = db.GetRevokedAccessTokenByJti("jti-a");
  ASSERT_TRUE(listed && *listed);
  // The first expiry stands: the second save asked for 900 seconds and the entry still says 300.
  EXPECT_EQ((*listed)->ExpiresAt, at(300));
  auto unknown = db.GetRevokedAccessTokenByJti("jti-c");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A save after jti-a expired drops it; the sweep drops what has expired since.
  ASSERT_TRUE(db.SaveRevokedAccessToken("jti-c", at(1200), at(301)));
  // The save of jti-c ran at second 301, one past jti-a's expiry at 300, and removed it. At that
  // moment jti-b still had until 600.
  auto gone = db.GetRevokedAccessTokenByJti("jti-a");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto swept = db.DeleteExpiredRevokedAccessTokens(at(601));
  ASSERT_TRUE(swept) << swept.error().Message();
  // At second 601 only jti-b, with its expiry at 600, is left to remove; jti-c runs until 1200.
  EXPECT_EQ(*swept, 1);
  auto left = db.GetRevokedAccessTokenByJti("jti-c");
  ASSERT_TRUE(left && *left);
}

QUILLORA_DB_TEST_SUITE(CodesTest);

}  // namespace
}  // namespace quillora::data::testing
