// The console's narrow client updates and its save of a resource's permission list.
#include <algorithm>
#include <functional>

#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class AdminRepoTest : public RowsTest {
 protected:
  // Adds up the assignments of a permission over the three join tables. One user, one client and
  // one group holding it give 3, and 0 means that nothing refers to it any more.
  long long Links(Id permissionId) {
    return CountWhere("users_permissions", "permission_id = :id", permissionId) +
           CountWhere("clients_permissions", "permission_id = :id", permissionId) +
           CountWhere("groups_permissions", "permission_id = :id", permissionId);
  }
  // Runs an operation that is expected to fail, keeping its logged error off the console.
  template <class F>
  auto Quietly(F&& f) {
    // The capture lives until f() has returned and its result is built, so errors logged during
    // the call are covered.
    LogCapture quiet;
    return f();
  }
};

// Every column a console page edits, set to values no other case uses.
Client Edited(Client c) {
  // The client is taken by value, so the caller's copy stays as loaded. Switches are inverted
  // rather than set, which makes them differ from the stored value whatever that was.
  c.ClientIdentifier = "renamed";
  c.Description = "edited";
  c.Enabled = !c.Enabled;
  c.ConsentRequired = !c.ConsentRequired;
  c.DefaultAcrLevel = "urn:quillora:pwd:otp_mandatory";
  c.TokenExpirationInSeconds = 11;
  c.RefreshTokenOfflineIdleTimeoutInSeconds = 22;
  c.RefreshTokenOfflineMaxLifetimeInSeconds = 33;
  c.IncludeOpenIDConnectClaimsInAccessToken = "on";
  c.IsPublic = !c.IsPublic;
  // The length is given because of the embedded zero byte: 3 + 1 + 6 = 10. Without it the string
  // would end after "new", and truncation in storage would go unnoticed.
  c.ClientSecretEncrypted = std::string("new\0secret", 10);
  c.AuthorizationCodeEnabled = !c.AuthorizationCodeEnabled;
  c.ClientCredentialsEnabled = !c.ClientCredentialsEnabled;
  return c;
}

// Each update receives a client in which the columns of all pages have changed, and only those of
// its own page may reach the database. The expected values therefore mix two copies, edited and
// loaded.
TEST_P(AdminRepoTest, EachClientUpdateWritesOnlyItsPageColumns) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");

  enum Field { Settings, Tokens, Authentication, Flows };
  struct Case {
    const char* name;
    std::function<Status(Database&, const Client&)> update;
    std::vector<Field> written;
  };
  const Case cases[] = {
      {"settings",
       [](Database& d, const Client& c) { return d.UpdateClientSettings(c); },
       {Settings}},
      {"tokens", [](Database& d, const Client& c) { return d.UpdateClientTokens(c); }, {Tokens}},
      {"authentication",
       [](Database& d, const Client& c) { return d.UpdateClientAuthentication(c); },
       {Authentication}},
      {"flows", [](Database& d, const Client& c) { return d.UpdateClientOAuth2Flows(c); }, {Flows}},
  };
  for (const Case& tc : cases) {
    // The case name makes the identifier unique, since the clients of earlier rounds are still in
    // the same database.
    Client original = MakeClient(std::string("shop-") + tc.name, {"https://shop.example/cb"});
    original.ClientSecretEncrypted = "old-secret";
    original.TokenExpirationInSeconds = 5;
    ASSERT_TRUE(db.SaveClient(original));
    ASSERT_TRUE(db.AddClientPermission(original.Id, read.Id));
    // This copy still lists the permission whose link is deleted next. An update that saved the
    // whole client with its associations would bring that link back.
    Client loaded = db.GetClientById(original.Id).value().value();
    // Another administrator removes the permission after this page loaded the client.
    ASSERT_TRUE(db.DeleteClientPermission(original.Id, read.Id));
    const Client edited = Edited(loaded);

    ASSERT_TRUE(tc.update(db, edited)) << tc.name;

    const Client stored = db.GetClientById(original.Id).value().value();
    // Picks the copy a column should match. In the "tokens" case expect(Tokens) is the edited
    // client with an expiration of 11, while expect(Settings) is the loaded one, still named
    // "shop-tokens".
    auto expect = [&](Field f) {
      return std::count(tc.written.begin(), tc.written.end(), f) ? edited : loaded;
    };
    EXPECT_EQ(stored.ClientIdentifier, expect(Settings).ClientIdentifier) << tc.name;
    EXPECT_EQ(stored.Description, expect(Settings).Description) << tc.name;
    EXPECT_EQ(stored.Enabled, expect(Settings).Enabled) << tc.name;
    EXPECT_EQ(stored.ConsentRequired, expect(Settings).ConsentRequired) << tc.name;
    EXPECT_EQ(stored.DefaultAcrLevel, expect(Settings).DefaultAcrLevel) << tc.name;
    EXPECT_EQ(stored.TokenExpirationInSeconds, expect(Tokens).TokenExpirationInSeconds) << tc.name;
    EXPECT_EQ(stored.RefreshTokenOfflineIdleTimeoutInSeconds,
              expect(Tokens).RefreshTokenOfflineIdleTimeoutInSeconds)
        << tc.name;
    EXPECT_EQ(stored.RefreshTokenOfflineMaxLifetimeInSeconds,
              expect(Tokens).RefreshTokenOfflineMaxLifetimeInSeconds)
        << tc.name;
    EXPECT_EQ(stored.IncludeOpenIDConnectClaimsInAccessToken,
              expect(Tokens).IncludeOpenIDConnectClaimsInAccessToken)
        << tc.name;
    EXPECT_EQ(stored.IsPublic, expect(Authentication).IsPublic) << tc.name;
    EXPECT_EQ(stored.ClientSecretEncrypted, expect(Authentication).ClientSecretEncrypted)
        << tc.name;
    EXPECT_EQ(stored.AuthorizationCodeEnabled, expect(Flows).AuthorizationCodeEnabled) << tc.name;
    // Both the authentication and the flows page write the client-credentials switch.
    const bool credentialsWritten = tc.written[0] == Authentication || tc.written[0] == Flows;
    // This column is compared outside expect(), which ties a column to a single page.
    EXPECT_EQ(stored.ClientCredentialsEnabled,
              (credentialsWritten ? edited : loaded).ClientCredentialsEnabled)
        << tc.name;
    EXPECT_TRUE(stored.Permissions.empty()) << tc.name << ": a removed link came back";
    // The redirect URI is not part of any of these updates, so the one given at creation must
    // remain.
    EXPECT_EQ(stored.RedirectURIs.size(), 1u) << tc.name;
  }
}

TEST_P(AdminRepoTest, ClientSettingsKeepTheUniqueIdentifier) {
  Database& db = Migrated();
  MakeClient("taken");
  Client shop = MakeClient("shop");
  shop.ClientIdentifier = "taken";
  auto saved = Quietly([&] { return db.UpdateClientSettings(shop); });
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), StartsWith("unable to save client in database: "));
  // Reading the client back shows that the refused update left the old identifier in place.
  EXPECT_EQ(db.GetClientById(shop.Id).value()->ClientIdentifier, "shop");
}

TEST_P(AdminRepoTest, UpdateResourcePermissionTouchesOnlyTheResourcesOwn) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Resource billing = MakeResource("billing");
  Permission read = MakePermission(orders, "read");
  Permission pay = MakePermission(billing, "pay");
  User alice = MakeUser("alice");
  // The assignment exists before the rename, so the test can tell an update in place from a delete
  // followed by an insert.
  ASSERT_TRUE(db.AddUserPermission(alice.Id, read.Id));

  Permission renamed = read;
  renamed.PermissionIdentifier = "view";
  renamed.Description = "See orders";
  renamed.ResourceId = billing.Id;  // ignored: the permission stays with its resource
  // The result has two levels: an error when the database fails, otherwise a bool that says
  // whether the resource has such a permission.
  auto updated = db.UpdateResourcePermission(orders.Id, renamed);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_TRUE(*updated);
  const Permission stored = db.GetPermissionById(read.Id).value().value();
  EXPECT_EQ(stored.PermissionIdentifier, "view");
  EXPECT_EQ(stored.Description, "See orders");
  EXPECT_EQ(stored.ResourceId, orders.Id);
  EXPECT_EQ(Links(read.Id), 1);  // its assignments stay with the id

  // Another resource's permission, and an id that names nothing: not found, nothing written.
  for (Id id : {pay.Id, pay.Id + 100}) {
    // The loop first uses the real id of billing's permission, then one 100 higher that no row
    // has. Both must give a successful result holding false.
    Permission foreign = pay;
    foreign.Id = id;
    foreign.PermissionIdentifier = "hijacked";
    auto other = db.UpdateResourcePermission(orders.Id, foreign);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_FALSE(*other) << id;
  }
  EXPECT_EQ(db.GetPermissionById(pay.Id).value()->PermissionIdentifier, "pay");

  // An identifier another resource defines is refused by the unique index.
  renamed.PermissionIdentifier = "pay";
  // "pay" belongs to billing and the renamed permission to orders, so the clash shows that
  // identifiers are unique across resources, not just within one.
  auto clash = Quietly([&] { return db.UpdateResourcePermission(orders.Id, renamed); });
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), StartsWith("unable to save permission in database: "));
}

TEST_P(AdminRepoTest, DeleteResourcePermissionsNotInTheList) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Resource billing = MakeResource("billing");
  Permission read = MakePermission(orders, "read");
  Permission write = MakePermission(orders, "write");
  Permission ship = MakePermission(orders, "ship");
  Permission pay = MakePermission(billing, "pay");
  User alice = MakeUser("alice");
  Client shop = MakeClient("shop");
  Group staff = MakeGroup("staff");
  // Gives each of the four permissions one link of each kind, so Links() starts at 3 for all of
  // them and any loss is visible.
  for (const Permission* p : {&read, &write, &ship, &pay}) {
    ASSERT_TRUE(db.AddUserPermission(alice.Id, p->Id));
    ASSERT_TRUE(db.AddClientPermission(shop.Id, p->Id));
    Link(kGroupsPermissions, staff.Id, p->Id);
  }

  // "pay" is in the list but belongs to another resource: it stays whatever the list says.
  ASSERT_TRUE(db.DeleteResourcePermissionsNotIn(orders.Id, {"write", "pay", "Ship"}));
  // Of the three permissions of orders, only "write" is matched by the list. "read" is not named,
  // and "ship" differs from the listed "Ship" in case, so both are deleted.
  auto left = db.GetPermissionsByResourceId(orders.Id).value();
  EXPECT_EQ(IdsOf(left), std::vector<Id>{write.Id});  // "Ship" is not "ship"
  // The links of a deleted permission have to go with it, in all three join tables.
  for (const Permission* p : {&read, &ship}) {
    EXPECT_EQ(Links(p->Id), 0);
  }
  EXPECT_EQ(Links(write.Id), 3);
  EXPECT_EQ(Links(pay.Id), 3);

  // An empty list keeps nothing, so all permissions of the resource are deleted, while the
  // resource row itself stays.
  ASSERT_TRUE(db.DeleteResourcePermissionsNotIn(billing.Id, {}));
  EXPECT_TRUE(db.GetPermissionsByResourceId(billing.Id).value().empty());
  EXPECT_EQ(Count(db, "resources"), 2);
}

// Shows that the delete is all or nothing: a failure partway through must also undo the steps that
// had already succeeded.
TEST_P(AdminRepoTest, FailedPermissionListDeleteRemovesNone) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");
  Permission write = MakePermission(orders, "write");
  User alice = MakeUser("alice");
  ASSERT_TRUE(db.AddUserPermission(alice.Id, read.Id));
  ASSERT_TRUE(db.AddUserPermission(alice.Id, write.Id));
  // The links of the first permission go, then its own row fails: all of it comes back.
  BlockDeletesOn("permissions");

  // The empty list selects both permissions, so a partial delete would show in either of the
  // counts below.
  auto deleted = Quietly([&] { return db.DeleteResourcePermissionsNotIn(orders.Id, {}); });
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().Message(), StartsWith("unable to delete permission from database: "));
  EXPECT_EQ(Count(db, "permissions"), 2);
  // The two links are counted as well as the permissions, since they are removed first and would
  // be lost without a rollback.
  EXPECT_EQ(Count(db, "users_permissions"), 2);
}

}  // namespace

QUILLORA_DB_TEST_SUITE(AdminRepoTest);

}  // namespace quillora::data::testing
