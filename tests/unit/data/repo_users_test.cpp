#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "repo_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class UserRepoTest : public RepoTest {
 protected:
  // ana: groups staff (an attribute, a permission) and ops, permissions read and write, two
  // attributes. bob holds rows of his own that must not show up in ana's.
  void Populate() {
    Resource orders = NewResource("orders");
    read_ = NewPermission(orders, "read");
    write_ = NewPermission(orders, "write");
    Permission audit = NewPermission(orders, "audit");
    staff_ = NewGroup("staff");
    Group ops = NewGroup("ops");
    Group other = NewGroup("other");
    Must(db_->AddGroupPermission(staff_.Id, audit.Id));
    Must(db_->AddGroupPermission(other.Id, write_.Id));
    GroupAttribute floor;
    floor.Key = "floor";
    floor.Value = "3";
    floor.GroupId = staff_.Id;
    Must(db_->SaveGroupAttribute(floor));

    ana_ = NewUser("ana", "Ana");
    ana_.Groups = {staff_, ops};
    ana_.Permissions = {write_, read_};
    ana_.Attributes.resize(2);
    ana_.Attributes[0].Key = "team";
    ana_.Attributes[0].Value = "blue";
    ana_.Attributes[1].Key = "desk";
    ana_.Attributes[1].Value = "7";
    Must(db_->SaveUser(ana_));

    User bob = NewUser("bob", "Bob");
    bob.Groups = {other};
    bob.Permissions = {audit};
    bob.Attributes.resize(1);
    bob.Attributes[0].Key = "team";
    bob.Attributes[0].Value = "red";
    Must(db_->SaveUser(bob));
  }

  // Every table that holds rows depending on a user, with the count for ana.
  std::map<std::string, long long> Dependants(const User& u) {
    return {
        {"codes", CountWhere("codes", "user_id = :id", u.Id)},
        {"refresh_tokens",
         CountWhere("refresh_tokens", "code_id IN (SELECT id FROM codes WHERE user_id = :id)",
                    u.Id)},
        {"user_attributes", CountWhere("user_attributes", "user_id = :id", u.Id)},
        {"user_consents", CountWhere("user_consents", "user_id = :id", u.Id)},
        {"user_session_clients",
         CountWhere("user_session_clients",
                    "user_session_id IN (SELECT id FROM user_sessions WHERE user_id = :id)", u.Id)},
        {"user_sessions", CountWhere("user_sessions", "user_id = :id", u.Id)},
        {"users_groups", CountWhere("users_groups", "user_id = :id", u.Id)},
        {"users_permissions", CountWhere("users_permissions", "user_id = :id", u.Id)},
        {"users", CountWhere("users", "id = :id", u.Id)},
    };
  }

  // ana with a row in every dependant table; bob with a code and token from the same client.
  void PopulateDependants() {
    Populate();
    Client shop = NewClient("shop");
    Code code = NewCode(ana_, shop);
    NewRefreshToken(code);
    NewRefreshToken(NewCode(ana_, shop));
    User bob = *Must(db_->GetUserByUsername("bob"));
    NewRefreshToken(NewCode(bob, shop));
    UserConsent consent;
    consent.UserId = ana_.Id;
    consent.ClientId = shop.Id;
    consent.Scope = "openid";
    Must(db_->SaveUserConsent(consent));
    NewSession(ana_, {shop.Id});
    PreRegistration pre;
    pre.Email = ana_.Email;
    pre.PasswordHash = "hash";
    Must(db_->SavePreRegistration(pre));
  }

  User ana_;
  Group staff_;
  Permission read_, write_;
};

std::vector<std::string> GroupIds(const User& u) {
  std::vector<std::string> out;
  for (const Group& g : u.Groups) {
    out.push_back(g.GroupIdentifier);
  }
  return out;
}

TEST_P(UserRepoTest, LookupsLoadExactlyTheirRelations) {
  Migrated();
  Populate();
  struct Case {
    const char* name;
    std::function<Result<std::optional<User>>(Database&)> lookup;
    bool permissionResources;
    bool groupPermissions;
    bool groupAttributes;
  };
  const Id anaId = ana_.Id;
  const Case cases[] = {
      {"GetUserByUsername", [](Database& db) { return db.GetUserByUsername("ana"); }, false, false,
       false},
      {"GetUserByEmail", [](Database& db) { return db.GetUserByEmail("ana@example.test"); }, false,
       false, false},
      {"GetUserById", [&](Database& db) { return db.GetUserById(anaId); }, true, true, false},
      {"GetUserBySubject", [&](Database& db) { return db.GetUserBySubject(ana_.Subject); }, false,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u = Must(c.lookup(*db_)).value();
    EXPECT_EQ(u.Username, "ana");
    EXPECT_THAT(GroupIds(u), ElementsAre("staff", "ops"));
    ASSERT_EQ(u.Permissions.size(), 2u);
    EXPECT_EQ(u.Permissions[0].PermissionIdentifier, "read");
    EXPECT_EQ(u.Permissions[1].PermissionIdentifier, "write");
    ASSERT_EQ(u.Attributes.size(), 2u);
    EXPECT_EQ(u.Attributes[0].Key, "team");
    EXPECT_EQ(u.Attributes[1].Key, "desk");
    EXPECT_EQ(u.Permissions[0].Resource.ResourceIdentifier, c.permissionResources ? "orders" : "");
    const Group& staff = u.Groups[0];
    EXPECT_EQ(staff.Permissions.size(), c.groupPermissions ? 1u : 0u);
    EXPECT_EQ(staff.Attributes.size(), c.groupAttributes ? 1u : 0u);
    EXPECT_THAT(u.Groups[1].Permissions, IsEmpty());
    if (c.groupPermissions) {
      EXPECT_EQ(staff.Permissions[0].PermissionIdentifier, "audit");
    }
    if (c.groupAttributes) {
      EXPECT_EQ(staff.Attributes[0].Value, "3");
    }
  }

  // Nothing matches: absent, no error.
  EXPECT_FALSE(Must(db_->GetUserByEmail("nobody@example.test")));
  EXPECT_FALSE(Must(db_->GetUserByUsername("nobody")));
  EXPECT_FALSE(Must(db_->GetUserById(ana_.Id + 100)));
  EXPECT_FALSE(Must(db_->GetUserBySubject("nobody")));
}

TEST_P(UserRepoTest, GetUserBySubjectRunsAFixedNumberOfStatements) {
  config_.TraceAll = true;
  LogCapture logs;  // every statement is logged; keep them off the console
  Migrated();
  Populate();
  auto statements = [&] {
    const auto traced = [&] {
      const auto lines = logs.Lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("sql statement took") != std::string::npos;
      });
    };
    const auto before = traced();
    EXPECT_TRUE(Must(db_->GetUserBySubject(ana_.Subject)));
    return traced() - before;
  };
  // The user, its groups, permissions, attributes, and the groups' attributes.
  EXPECT_EQ(statements(), 5);

  // More related rows, same statements.
  Group more = NewGroup("more");
  for (const char* key : {"a", "b"}) {
    GroupAttribute attribute;
    attribute.Key = key;
    attribute.Value = "v";
    attribute.GroupId = more.Id;
    Must(db_->SaveGroupAttribute(attribute));
  }
  Must(db_->AddUserToGroup(ana_, more));
  EXPECT_EQ(statements(), 5);
}

TEST_P(UserRepoTest, SearchMatchesAnyNameColumnCaseInsensitively) {
  Migrated();
  User alice = NewUser("ally", "Alicia");
  alice.Email = "alice@example.test";
  Must(db_->SaveUser(alice));
  Group staff = NewGroup("staff");
  Must(db_->AddUserToGroup(alice, staff));
  Must(db_->AddUserPermission(alice.Id, NewPermission(NewResource("orders"), "read").Id));
  NewUser("abc");
  User carol = NewUser("carol");
  carol.FamilyName = "Smith";
  Must(db_->SaveUser(carol));
  NewUser("dave", "Dave");

  struct Case {
    const char* query;
    std::vector<std::string> usernames;
  };
  const Case cases[] = {
      {"ALICE", {"ally"}},                        // e-mail, other letter case
      {"a_c", {"abc"}},                           // _ matches one character
      {"a%c", {"ally", "abc"}},                   // % matches any run
      {"smi", {"carol"}},                         // family name
      {"  dave\t", {"dave"}},                     // trimmed
      {"' OR '1'='1", {}},                        // a value, not SQL
      {"nobody", {}},                             //
      {"   ", {"ally", "abc", "carol", "dave"}},  // blank: everybody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Page<User> page = Must(db_->SearchUsersPaginated(c.query, 1, 10));
    std::vector<std::string> got;
    for (const User& u : page.Rows) {
      got.push_back(u.Username);
    }
    EXPECT_EQ(got, c.usernames);
    EXPECT_EQ(page.Total, static_cast<int>(c.usernames.size()));
  }

  // Groups and permissions come with the rows, attributes do not.
  Page<User> found = Must(db_->SearchUsersPaginated("alice", 1, 10));
  ASSERT_EQ(found.Rows.size(), 1u);
  EXPECT_THAT(GroupIds(found.Rows[0]), ElementsAre("staff"));
  ASSERT_EQ(found.Rows[0].Permissions.size(), 1u);

  // Pages count every match; past the end the page and its total are empty.
  Page<User> second = Must(db_->SearchUsersPaginated("a", 2, 2));
  ASSERT_EQ(second.Rows.size(), 2u);
  EXPECT_EQ(second.Rows[0].Username, "carol");
  EXPECT_EQ(second.Rows[1].Username, "dave");
  EXPECT_EQ(second.Total, 4);
  Page<User> past = Must(db_->SearchUsersPaginated("a", 3, 2));
  EXPECT_THAT(past.Rows, IsEmpty());
  EXPECT_EQ(past.Total, 0);
}

// The search reads candidates from an index and compares only those with LIKE: what it finds
// must stay what LIKE over every row finds, after every kind of write.
TEST_P(UserRepoTest, SearchFindsWhatLikeFindsThroughItsIndex) {
  Migrated();
  auto named = [&](const std::string& username, const std::string& given,
                   const std::string& family) {
    User u = NewUser(username, given);
    u.FamilyName = family;
    Must(db_->SaveUser(u));
    return u;
  };
  named("jose", "José", "Núñez");
  named("anna", "Anna", "Bellweather");
  named("quote", "Li \"Lee\"", "O'Brien");
  User renamed = named("moved", "Margaret", "Oldfield");
  User gone = named("gone", "Vanishing", "Person");
  named("upper", "ZOË", "");
  named("slash", "back\\slash", "");

  renamed.FamilyName = "Newbury";
  Must(db_->SaveUser(renamed));
  Must(db_->DeleteUser(gone));

  struct Case {
    const char* query;
    std::vector<std::string> sqlite;
    std::vector<std::string> mysql;  // accent-insensitive through the collation
    // Where PostgreSQL differs from SQLite: ILIKE folds all of Unicode, and \ escapes as on MySQL.
    std::optional<std::vector<std::string>> postgres = std::nullopt;
  };
  const Case cases[] = {
      {"nunez", {}, {"jose"}},              // accents
      {"NÚÑEZ", {}, {"jose"}, {{"jose"}}},  // non-ASCII letter case: ASCII only on SQLite
      {"Núñez", {"jose"}, {"jose"}},        //
      {"zoë", {}, {"upper"}, {{"upper"}}},  //
      {"ZOË", {"upper"}, {"upper"}},        //
      {"BELLWEATHER", {"anna"}, {"anna"}},  // ASCII case
      {"anna%bell", {}, {}},                // runs in two columns do not match
      {"bell%ther", {"anna"}, {"anna"}},    // % within one column
      {"bell__eather", {}, {}},             // _ is exactly one character
      {"bel_weather", {"anna"}, {"anna"}},  //
      {"na", {"anna"}, {"anna"}},           // shorter than the index's trigrams
      {"\"lee\"", {"quote"}, {"quote"}},    // quotes are text
      {"oldfield", {}, {}},                 // a renamed user's old name
      {"newbury", {"moved"}, {"moved"}},    // and the new one
      {"vanishing", {}, {}},                // a deleted user
      {"k\\sla", {"slash"}, {}, std::vector<std::string>{}},  // an escape on MySQL and PostgreSQL
      {"back\\slash", {"slash"}, {}, std::vector<std::string>{}},  //
      {"ck\\\\sl", {}, {"slash"}, {{"slash"}}},                    //
      {"bad\xff\xfe utf8", {}, {}},  // not UTF-8: nothing found, and no failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Page<User> page = Must(db_->SearchUsersPaginated(c.query, 1, 10));
    std::vector<std::string> got;
    for (const User& u : page.Rows) {
      got.push_back(u.Username);
    }
    const std::vector<std::string>& want =
        IsMySql() ? c.mysql : (IsPostgres() && c.postgres ? *c.postgres : c.sqlite);
    EXPECT_EQ(got, want);
    EXPECT_EQ(page.Total, static_cast<int>(want.size()));
  }

  // A NUL in the text is no failure either.
  EXPECT_TRUE(db_->SearchUsersPaginated(std::string("bellw\0eather", 12), 1, 10));

  // A full page through the index counts every match, in id order.
  for (int i = 1; i <= 3; ++i) {
    named("many" + std::to_string(i), "Manyfold", "");
  }
  Page<User> first = Must(db_->SearchUsersPaginated("manyfold", 1, 2));
  ASSERT_EQ(first.Rows.size(), 2u);
  EXPECT_EQ(first.Rows[0].Username, "many1");
  EXPECT_EQ(first.Rows[1].Username, "many2");
  EXPECT_EQ(first.Total, 3);
  Page<User> second = Must(db_->SearchUsersPaginated("manyfold", 2, 2));
  ASSERT_EQ(second.Rows.size(), 1u);
  EXPECT_EQ(second.Rows[0].Username, "many3");
  EXPECT_EQ(second.Total, 3);
}

// Text from outside that is not UTF-8 looks nothing up on every engine (PostgreSQL refuses such
// parameters unless they are repaired first).
TEST_P(UserRepoTest, LookupsWithTextThatIsNotUtf8FindNothing) {
  Migrated();
  NewUser("plain");
  for (const std::string text : {"plain\xff@example.com", "\xC0\xAF",
                                 "pl\xE2\x9C"
                                 "ain"}) {
    EXPECT_FALSE(Must(db_->GetUserByEmail(text))) << text;
    EXPECT_FALSE(Must(db_->GetClientByClientIdentifier(text))) << text;
  }
}

// A database migrated before the index existed gets it, filled with the users it holds.
TEST_P(UserRepoTest, MigrationIndexesExistingUsers) {
  if (IsPostgres()) {
    GTEST_SKIP() << "the search on PostgreSQL has no index of its own";
  }
  Database& db = Migrated();
  NewUser("early", "Earlybird");
  if (IsMySql()) {
    Sql(db, "DROP INDEX idx_users_search_key ON users");
    Sql(db, "ALTER TABLE users DROP COLUMN search_key, DROP COLUMN search_plain");
    Sql(db, "DROP INDEX idx_users_id ON users");
  } else {
    Sql(db, "DROP TABLE users_search");
    Sql(db, "DROP TRIGGER users_search_insert");
    Sql(db, "DROP TRIGGER users_search_update");
    Sql(db, "DROP TRIGGER users_search_delete");
  }
  auto migrated = db.migrate();
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_EQ(*migrated, IsMySql() ? 4 : 5);  // the parts, and on SQLite the filling
  Page<User> found = Must(db.SearchUsersPaginated("earlybird", 1, 10));
  ASSERT_EQ(found.Rows.size(), 1u);
  EXPECT_EQ(found.Rows[0].Username, "early");
  NewUser("late", "Earlybird");
  EXPECT_EQ(Must(db.SearchUsersPaginated("earlybird", 1, 10)).Total, 2);
}

TEST_P(UserRepoTest, DeleteUserWithoutCodes) {
  Migrated();
  User u = NewUser("lonely");
  Must(db_->DeleteUser(u));
  EXPECT_FALSE(Must(db_->GetUserById(u.Id)));
}

TEST_P(UserRepoTest, DeleteUserRemovesEveryDependantAndNothingElse) {
  Migrated();
  PopulateDependants();
  for (const auto& [table, n] : Dependants(ana_)) {
    EXPECT_GT(n, 0) << table;
  }
  Must(db_->DeleteUser(ana_));
  for (const auto& [table, n] : Dependants(ana_)) {
    EXPECT_EQ(n, 0) << table;
  }
  // Other users' codes from the same client, the pre-registration with the same address, and
  // the linked rows themselves stay.
  EXPECT_EQ(Count(*db_, "codes"), 1);
  EXPECT_EQ(Count(*db_, "refresh_tokens"), 1);
  EXPECT_EQ(Count(*db_, "pre_registrations"), 1);
  EXPECT_EQ(Count(*db_, "clients"), 1);
  EXPECT_EQ(Count(*db_, "groups"), 3);
  EXPECT_EQ(Count(*db_, "permissions"), 3);
  EXPECT_TRUE(Must(db_->GetUserByUsername("bob")));
}

TEST_P(UserRepoTest, DeleteUserFailingAtAnyStepChangesNothing) {
  Migrated();
  PopulateDependants();
  const auto before = Dependants(ana_);
  // Each table taken away makes the first step that uses it fail.
  const std::pair<const char*, const char*> steps[] = {
      {"codes", "unable to fetch codes from database (to delete a user): "},
      {"refresh_tokens", "unable to delete refresh tokens from database: "},
      {"user_attributes", "unable to delete user attributes from database: "},
      {"user_consents", "unable to delete user consents from database: "},
      {"user_session_clients", "unable to delete user session clients from database: "},
      {"users_groups", "unable to delete user groups from database: "},
      {"users_permissions", "unable to delete user permissions from database: "},
      {"users", "unable to delete user from database: "},
  };
  for (const auto& [table, message] : steps) {
    SCOPED_TRACE(table);
    RenameTable(table, std::string(table) + "_away");
    Status deleted = Quietly([&] { return db_->DeleteUser(ana_); });
    RenameTable(std::string(table) + "_away", table);
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().Message(), StartsWith(message));
    EXPECT_EQ(Dependants(ana_), before);
  }
  Must(db_->DeleteUser(ana_));
}

// Who else could still open the console: holders directly or through a group, enabled only,
// each counted once, the user asked about left out.
TEST_P(UserRepoTest, CountEnabledUsersWithPermissionCountsDirectAndGroupHolders) {
  Migrated();
  Populate();  // ana holds write directly; bob through the group "other"
  EXPECT_EQ(Must(db_->CountEnabledUsersWithPermission(write_.Id, 0)), 2);
  EXPECT_EQ(Must(db_->CountEnabledUsersWithPermission(write_.Id, ana_.Id)), 1);
  EXPECT_EQ(Must(db_->CountEnabledUsersWithPermission(read_.Id, ana_.Id)), 0);

  User bob = *Must(db_->GetUserByUsername("bob"));
  Must(db_->AddUserPermission(bob.Id, write_.Id));  // both ways: still one user
  EXPECT_EQ(Must(db_->CountEnabledUsersWithPermission(write_.Id, ana_.Id)), 1);
  bob.Enabled = false;
  bob.Groups.clear();
  bob.Permissions.clear();
  Must(db_->SaveUser(bob));
  EXPECT_EQ(Must(db_->CountEnabledUsersWithPermission(write_.Id, ana_.Id)), 0);
}

TEST_P(UserRepoTest, DeleteUserSessionsByUserIdEndsOnlyThatUsersSessions) {
  Migrated();
  Populate();
  Client shop = NewClient("shop");
  User bob = *Must(db_->GetUserByUsername("bob"));
  NewSession(ana_, {shop.Id});
  NewSession(ana_, {});
  NewSession(bob, {shop.Id});
  Must(db_->DeleteUserSessionsByUserId(ana_.Id));
  EXPECT_THAT(Must(db_->GetUserSessionsByUserId(ana_.Id)), IsEmpty());
  EXPECT_EQ(Must(db_->GetUserSessionsByUserId(bob.Id)).size(), 1u);
  EXPECT_EQ(Count(*db_, "user_session_clients"), 1);
}

TEST_P(UserRepoTest, UserPermissionLinks) {
  Migrated();
  Populate();
  Permission audit = *Must(db_->WithSession("unable to fetch permission", [](Connection& c) {
    return c.First<Permission>("WHERE permission_identifier = 'audit'");
  }));
  Must(db_->AddUserPermission(ana_.Id, audit.Id));
  Must(db_->AddUserPermission(ana_.Id, audit.Id));
  EXPECT_EQ(CountWhere("users_permissions", "user_id = :id", ana_.Id), 3);

  Must(db_->DeleteUserPermission(ana_.Id, audit.Id));
  Must(db_->DeleteUserPermission(ana_.Id, audit.Id));  // already gone: fine
  EXPECT_EQ(CountWhere("users_permissions", "user_id = :id", ana_.Id), 2);
  EXPECT_EQ(CountWhere("permissions", "id = :id", audit.Id), 1);

  Status noUser = db_->DeleteUserPermission(ana_.Id + 100, read_.Id);
  ASSERT_FALSE(noUser);
  EXPECT_THAT(noUser.error().Message(), StartsWith("unable to fetch user from database"));
}

TEST_P(UserRepoTest, UserAttributes) {
  Migrated();
  Populate();
  std::vector<UserAttribute> attributes = Must(db_->GetUserAttributesByUserId(ana_.Id));
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(attributes[0].Key, "desk");  // by key
  EXPECT_EQ(attributes[1].Key, "team");
  EXPECT_EQ(attributes[1].User.Username, "ana");
  EXPECT_THAT(Must(db_->GetUserAttributesByUserId(ana_.Id + 100)), IsEmpty());

  UserAttribute desk = *Must(db_->GetUserAttributeById(attributes[0].Id));
  EXPECT_EQ(desk.Value, "7");
  EXPECT_EQ(desk.User.Username, "ana");
  desk.Value = "8";
  desk.IncludeInIdToken = true;
  Must(db_->SaveUserAttribute(desk));
  desk = *Must(db_->GetUserAttributeById(desk.Id));
  EXPECT_EQ(desk.Value, "8");
  EXPECT_TRUE(desk.IncludeInIdToken);

  Must(db_->DeleteUserAttributeById(desk.Id));
  Must(db_->DeleteUserAttributeById(desk.Id));
  EXPECT_FALSE(Must(db_->GetUserAttributeById(desk.Id)));
  EXPECT_EQ(Must(db_->GetUserAttributesByUserId(ana_.Id)).size(), 1u);
}

TEST_P(UserRepoTest, PreRegistrations) {
  Migrated();
  PreRegistration first, second;
  first.Email = second.Email = "new@example.test";
  first.PasswordHash = "first";
  second.PasswordHash = "second";
  Must(db_->SavePreRegistration(first));
  Must(db_->SavePreRegistration(second));
  EXPECT_EQ(Must(db_->GetPreRegistrationByEmail("new@example.test"))->PasswordHash, "first");
  EXPECT_FALSE(Must(db_->GetPreRegistrationByEmail("other@example.test")));
  Must(db_->DeletePreRegistration(first.Id));
  Must(db_->DeletePreRegistration(first.Id));
  EXPECT_EQ(Must(db_->GetPreRegistrationByEmail("new@example.test"))->PasswordHash, "second");
}

QUILLORA_DB_TEST_SUITE(UserRepoTest);

}  // namespace
}  // namespace quillora::data::testing
