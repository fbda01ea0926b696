/*
 * Checks lookups, deletes and paging for resources and permissions, and the links that tie
 * permissions to users, groups and clients. Most link tests start from MakeLinked, which builds a
 * small set of rows whose link counts are known, and use Links to see what a delete took or left.
 * Deletes are expected to work as a unit: a step that fails leaves the resource's permissions and
 * links as they were. Migrated() has to run before MakeLinked, since that writes rows.
 */
#include <algorithm>

#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class ResourcesTest : public RowsTest {
 protected:
  // Two permissions of one resource, each linked to a user, a group and a client, and one
  // permission of another resource sharing those links.
  struct Linked {
    Resource resource, otherResource;
    Permission first, second, outside;
    User alice, bob;
    Group staff;
    Client shop, bank;
  };
  // Builds link counts that differ by permission: first and outside have three links each (alice,
  // shop, staff), while second has five, because bob and bank hold it too. The delete tests rely
  // on these numbers, so a change here must be carried over to them.
  Linked MakeLinked() {
    Linked l;
    l.resource = MakeResource("orders");
    l.otherResource = MakeResource("billing");
    l.first = MakePermission(l.resource, "read");
    l.second = MakePermission(l.resource, "write");
    l.outside = MakePermission(l.otherResource, "pay");
    l.alice = MakeUser("alice");
    l.bob = MakeUser("bob");
    l.staff = MakeGroup("staff");
    l.shop = MakeClient("shop");
    l.bank = MakeClient("bank");
    // alice, shop and staff hold all three permissions, so deleting one permission must not
    // disturb their links to the others.
    for (const Permission* p : {&l.first, &l.second, &l.outside}) {
      EXPECT_TRUE(db_->AddUserPermission(l.alice.Id, p->Id));
      EXPECT_TRUE(db_->AddClientPermission(l.shop.Id, p->Id));
      Link(kGroupsPermissions, l.staff.Id, p->Id);
    }
    // Only second gets these, so a loader that mixed up the links of two permissions would show in
    // the lookup test.
    EXPECT_TRUE(db_->AddUserPermission(l.bob.Id, l.second.Id));
    EXPECT_TRUE(db_->AddClientPermission(l.bank.Id, l.second.Id));
    return l;
  }
  // Adds up the rows of the three link tables for one permission. For second in MakeLinked that is
  // 2 users + 2 clients + 1 group = 5.
  long long Links(Id permissionId) {
    return CountWhere("users_permissions", "permission_id = :id", permissionId) +
           CountWhere("clients_permissions", "permission_id = :id", permissionId) +
           CountWhere("groups_permissions", "permission_id = :id", permissionId);
  }
};

std::vector<std::string> Subjects(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) {
    out.push_back(u.Subject);
  }
  return out;
}

TEST_P(ResourcesTest, ResourceLookups) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Resource billing = MakeResource("billing");

  auto byId = db.GetResourceById(billing.Id);
  ASSERT_TRUE(byId && *byId);
  EXPECT_EQ((*byId)->ResourceIdentifier, "billing");
  auto byIdentifier = db.GetResourceByResourceIdentifier("orders");
  ASSERT_TRUE(byIdentifier && *byIdentifier);
  EXPECT_EQ((*byIdentifier)->Id, orders.Id);
  // Not finding a row is a success that holds no value, so both levels are checked: first the
  // result, then the optional inside it.
  auto absent = db.GetResourceById(billing.Id + 100);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  absent = db.GetResourceByResourceIdentifier("nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto all = db.GetAllResources();
  ASSERT_TRUE(all);
  // Creation order, not alphabetical order, which would put billing first.
  EXPECT_EQ(IdsOf(*all), (std::vector<Id>{orders.Id, billing.Id}));
}

TEST_P(ResourcesTest, PermissionLookupsLoadResourceClientsAndUsers) {
  Database& db = Migrated();
  Linked l = MakeLinked();

  auto byId = db.GetPermissionById(l.second.Id);
  auto byIdentifier = db.GetPermissionByPermissionIdentifier("write");
  // Both lookups must load the same relations, so they share one set of checks. Here *found is the
  // result, **found the optional in it, and ***found the permission.
  for (auto* found : {&byId, &byIdentifier}) {
    ASSERT_TRUE(*found && **found) << (*found ? "absent" : found->error().Message());
    const Permission& p = ***found;
    EXPECT_EQ(p.Id, l.second.Id);
    EXPECT_EQ(p.Resource.ResourceIdentifier, "orders");
    EXPECT_EQ(IdsOf(p.Clients), (std::vector<Id>{l.shop.Id, l.bank.Id}));
    EXPECT_THAT(Subjects(p.Users), ElementsAre("subject-alice", "subject-bob"));
  }
  auto absent = db.GetPermissionById(l.outside.Id + 100);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  absent = db.GetPermissionByPermissionIdentifier("nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Several permissions at once: each gets its own links.
  auto list = db.GetPermissionsByResourceId(l.resource.Id);
  ASSERT_TRUE(list) << list.error().Message();
  // The outside permission must not appear, though it shares alice, shop and staff with these two.
  ASSERT_EQ(IdsOf(*list), (std::vector<Id>{l.first.Id, l.second.Id}));
  EXPECT_EQ(IdsOf((*list)[0].Clients), (std::vector<Id>{l.shop.Id}));
  EXPECT_THAT(Subjects((*list)[0].Users), ElementsAre("subject-alice"));
  EXPECT_EQ(IdsOf((*list)[1].Clients), (std::vector<Id>{l.shop.Id, l.bank.Id}));
  EXPECT_THAT(Subjects((*list)[1].Users), ElementsAre("subject-alice", "subject-bob"));
  EXPECT_EQ((*list)[1].Resource.Id, l.resource.Id);
  // An unknown resource gives an empty list, not an error.
  auto none = db.GetPermissionsByResourceId(l.resource.Id + 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(ResourcesTest, DeletePermissionRemovesItsLinksOnly) {
  Database& db = Migrated();
  Linked l = MakeLinked();
  ASSERT_TRUE(db.DeletePermission(l.second.Id));
  EXPECT_EQ(Links(l.second.Id), 0);
  EXPECT_EQ(CountWhere("permissions", "id = :id", l.second.Id), 0);
  // The first permission keeps its three links although their user, group and client were also
  // linked to the deleted one.
  EXPECT_EQ(Links(l.first.Id), 3);
  EXPECT_EQ(Count(db, "users"), 2);
  EXPECT_EQ(Count(db, "clients"), 2);
  EXPECT_EQ(Count(db, "groups"), 1);
  ASSERT_TRUE(db.DeletePermission(l.second.Id));  // gone already: not an error
}

TEST_P(ResourcesTest, DeleteResourceRemovesItsPermissionsAndTheirLinks) {
  Database& db = Migrated();
  Linked l = MakeLinked();
  ASSERT_TRUE(db.DeleteResource(l.resource.Id)) << "foreign keys are enforced on MySQL";
  // Links are counted by permission id, so this would also catch link rows left behind by
  // permissions that are already gone.
  EXPECT_EQ(Links(l.first.Id) + Links(l.second.Id), 0);
  EXPECT_EQ(CountWhere("permissions", "resource_id = :id", l.resource.Id), 0);
  EXPECT_EQ(CountWhere("resources", "id = :id", l.resource.Id), 0);
  // The other resource's permission keeps all three links, and it is the single permission row
  // counted next.
  EXPECT_EQ(Links(l.outside.Id), 3);
  EXPECT_EQ(Count(db, "permissions"), 1);
  EXPECT_EQ(Count(db, "resources"), 1);
  ASSERT_TRUE(db.DeleteResource(l.resource.Id));
}

TEST_P(ResourcesTest, FailedDeletesLeaveEverything) {
  Database& db = Migrated();
  Linked l = MakeLinked();
  // Makes the delete of the resource row itself fail. Three permissions and 3 and 5 links
  // afterwards show that nothing done for them before that step was kept.
  BlockDeletesOn("resources");
  auto resource = db.DeleteResource(l.resource.Id);
  ASSERT_FALSE(resource);
  EXPECT_THAT(resource.error().Message(), StartsWith("unable to delete resource from database: "));
  EXPECT_EQ(Count(db, "permissions"), 3);
  EXPECT_EQ(Links(l.first.Id), 3);
  EXPECT_EQ(Links(l.second.Id), 5);

  // Now the delete of a permission row fails. The five links must still be there, so removing
  // links and removing the permission have to stand or fall together.
  BlockDeletesOn("permissions");
  auto permission = db.DeletePermission(l.second.Id);
  ASSERT_FALSE(permission);
  EXPECT_THAT(permission.error().Message(),
              StartsWith("unable to delete permission from database: "));
  EXPECT_EQ(Links(l.second.Id), 5);
  // The first permission's steps fail inside the resource delete: its message comes back.
  resource = db.DeleteResource(l.resource.Id);
  ASSERT_FALSE(resource);
  EXPECT_THAT(resource.error().Message(),
              StartsWith("unable to delete permission from database: "));
  EXPECT_EQ(Links(l.first.Id), 3);
}

TEST_P(ResourcesTest, UsersByPermissionArePagedByGivenName) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");
  Permission write = MakePermission(orders, "write");
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    // Padded to two digits so that text order equals number order: "user02" sorts before "user10",
    // which "user2" would not.
    names.push_back("user" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  // Inserted out of order, so that the order comes from the given name, not the id.
  std::vector<std::string> shuffled = names;
  // Starts the list at its sixth name: user06 to user12, then user01 to user05. Ids therefore
  // follow a different order from the names.
  std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
  for (const auto& name : shuffled) {
    // The same prefix on each given name keeps them in the order of the usernames, which the
    // checks below compare.
    User u = MakeUser(name, "Given " + name);
    ASSERT_TRUE(db.AddUserPermission(u.Id, read.Id));
  }
  // "A outsider" sorts before "Given ...", so a query that did not filter by permission would put
  // this user at the top of page 1 and raise Total to 13.
  User outsider = MakeUser("outsider", "A outsider");
  ASSERT_TRUE(db.AddUserPermission(outsider.Id, write.Id));

  auto first = db.GetUsersByPermissionIdPaginated(read.Id, 1, 10);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Total, 12);
  ASSERT_EQ(first->Rows.size(), 10u);
  EXPECT_EQ(first->Rows[0].Username, "user01");
  EXPECT_EQ(first->Rows[9].Username, "user10");
  EXPECT_TRUE(first->Rows[0].Permissions.empty());  // user columns only

  auto second = db.GetUsersByPermissionIdPaginated(read.Id, 2, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Total, 12);
  std::vector<std::string> got;
  for (const auto& u : second->Rows) {
    got.push_back(u.Username);
  }
  EXPECT_THAT(got, ElementsAre("user11", "user12"));

  // Two ways to get an empty page: page 3 is past the 12 holders of read, and the second
  // permission does not exist. Both succeed with a Total of 0, so a Total of 0 does not prove that
  // nobody holds the permission.
  for (auto [permission, page] : {std::pair{read.Id, 3}, std::pair{read.Id + 100, 1}}) {
    auto empty = db.GetUsersByPermissionIdPaginated(permission, page, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Rows.empty());
    EXPECT_EQ(empty->Total, 0);
  }
}

QUILLORA_DB_TEST_SUITE(ResourcesTest);

}  // namespace
}  // namespace quillora::data::testing
