/*
 * Checks how groups, their members, permissions and attributes are stored, put in order, paged and
 * deleted. Each test calls Migrated() first, builds its rows through fixture helpers or db_, then
 * compares what the reads return with raw row counts from Count and CountWhere. Calls wrapped in
 * Must are those expected to succeed, which keeps a failed query apart from one that finds
 * nothing. Removing something twice counts as success, while linking to a row that does not exist
 * is an error.
 */
#include <cstdio>

#include "repo_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class GroupRepoTest : public RepoTest {};

// Keeps the order of the rows, so an ElementsAre on the result checks the sorting as well as the
// content.
std::vector<std::string> GivenNames(const Page<User>& page) {
  std::vector<std::string> out;
  for (const User& u : page.Rows) {
    out.push_back(u.GivenName);
  }
  return out;
}

TEST_P(GroupRepoTest, MembersArePagedByGivenName) {
  Migrated();
  Group staff = NewGroup("staff");
  Group other = NewGroup("other");
  // Inserted out of order, so that only the ORDER BY can put them right.
  for (int n : {7, 12, 1, 11, 3, 9, 2, 10, 5, 8, 4, 6}) {
    char name[8];
    // The two-digit padding makes text order equal number order: 7 becomes "m07", whereas a plain
    // "m7" would sort after "m10". Three characters and the terminator fit the buffer of 8.
    std::snprintf(name, sizeof name, "m%02d", n);
    Must(db_->AddUserToGroup(NewUser(std::string("user") + name, name), staff));
  }
  // "m00" would sort before all the staff names, so a query that ignored the group would shift
  // both pages and report 13.
  Must(db_->AddUserToGroup(NewUser("outsider", "m00"), other));

  // Pages count from 1: page 2 of size 10 skips ten of the twelve members and leaves two. Total is
  // the whole member count, not the size of the page.
  Page<User> second = Must(db_->GetGroupMembersPaginated(staff.Id, 2, 10));
  EXPECT_THAT(GivenNames(second), ElementsAre("m11", "m12"));
  EXPECT_EQ(second.Total, 12);
  EXPECT_THAT(second.Rows[0].Groups, IsEmpty());  // user columns only

  Page<User> first = Must(db_->GetGroupMembersPaginated(staff.Id, 1, 10));
  ASSERT_EQ(first.Rows.size(), 10u);
  EXPECT_EQ(first.Rows.front().GivenName, "m01");
  EXPECT_EQ(first.Rows.back().GivenName, "m10");
  EXPECT_EQ(first.Total, 12);

  // A page past the end reports a Total of 0, although the group has 12 members, so a caller can't
  // take the count from such a page.
  Page<User> third = Must(db_->GetGroupMembersPaginated(staff.Id, 3, 10));
  EXPECT_THAT(third.Rows, IsEmpty());
  EXPECT_EQ(third.Total, 0);

  EXPECT_EQ(db_->CountGroupMembers(staff.Id), 12);
  // An unknown group counts as 0 members, not as a failure.
  EXPECT_EQ(db_->CountGroupMembers(other.Id + 100), 0);
}

TEST_P(GroupRepoTest, MembershipLinksAreAddedOnceAndRemovedQuietly) {
  Migrated();
  Group staff = NewGroup("staff");
  User ana = NewUser("ana");
  Must(db_->AddUserToGroup(ana, staff));
  // The second add must succeed without writing another row; the count of 1 below proves it.
  Must(db_->AddUserToGroup(ana, staff));
  EXPECT_EQ(Count(*db_, "users_groups"), 1);
  Must(db_->RemoveUserFromGroup(ana, staff));
  Must(db_->RemoveUserFromGroup(ana, staff));
  EXPECT_EQ(Count(*db_, "users_groups"), 0);
  // Only the link goes: the user and the group it joined both stay.
  EXPECT_EQ(Count(*db_, "users"), 1);
  EXPECT_EQ(Count(*db_, "groups"), 1);
}

TEST_P(GroupRepoTest, GroupPermissions) {
  Migrated();
  Resource orders = NewResource("orders");
  Permission read = NewPermission(orders, "read");
  Permission write = NewPermission(orders, "write");
  Group staff = NewGroup("staff");
  NewGroup("other");
  // Linked as write, then read, but loaded below as read, then write, so callers must not expect
  // the order in which links were made.
  Must(db_->AddGroupPermission(staff.Id, write.Id));
  Must(db_->AddGroupPermission(staff.Id, read.Id));
  Must(db_->AddGroupPermission(staff.Id, read.Id));
  EXPECT_EQ(Count(*db_, "groups_permissions"), 2);

  Group loaded = Must(db_->GetGroupById(staff.Id)).value();
  ASSERT_EQ(loaded.Permissions.size(), 2u);
  EXPECT_EQ(loaded.Permissions[0].PermissionIdentifier, "read");
  EXPECT_EQ(loaded.Permissions[1].PermissionIdentifier, "write");
  // The lookup by identifier leaves Permissions empty even though staff has two. Code that needs
  // them has to load the group by id.
  EXPECT_THAT(Must(db_->GetGroupByGroupIdentifier("staff")).value().Permissions, IsEmpty());
  EXPECT_FALSE(Must(db_->GetGroupByGroupIdentifier("nobody")));
  EXPECT_FALSE(Must(db_->GetGroupById(staff.Id + 100)));

  Must(db_->DeleteGroupPermission(staff.Id, read.Id));
  Must(db_->DeleteGroupPermission(staff.Id, read.Id));
  EXPECT_EQ(Count(*db_, "groups_permissions"), 1);
  EXPECT_EQ(Count(*db_, "permissions"), 2);

  // A side that does not exist gets no link.
  Status noGroup = db_->AddGroupPermission(staff.Id + 100, read.Id);
  ASSERT_FALSE(noGroup);
  EXPECT_THAT(noGroup.error().Message(), StartsWith("unable to fetch group from database"));
  Status noPermission = db_->AddGroupPermission(staff.Id, write.Id + 100);
  ASSERT_FALSE(noPermission);
  EXPECT_THAT(noPermission.error().Message(),
              StartsWith("unable to fetch permission from database"));
  EXPECT_EQ(Count(*db_, "groups_permissions"), 1);
}

TEST_P(GroupRepoTest, AllGroupsAndTheirPages) {
  Migrated();
  Permission read = NewPermission(NewResource("orders"), "read");
  for (const char* id : {"delta", "alpha", "charlie", "bravo"}) {
    NewGroup(id);
  }
  Group charlie = Must(db_->GetGroupByGroupIdentifier("charlie")).value();
  Must(db_->AddGroupPermission(charlie.Id, read.Id));

  std::vector<std::string> stored;
  for (const Group& g : Must(db_->GetAllGroups())) {
    stored.push_back(g.GroupIdentifier);
  }
  // The full list comes back in the order of creation, unlike the paged list below, which sorts by
  // identifier.
  EXPECT_THAT(stored, ElementsAre("delta", "alpha", "charlie", "bravo"));

  // Sorted, the groups are alpha, bravo, charlie, delta, so page 2 of size 2 holds the last two.
  // Only charlie was given a permission, which shows that each row gets its own.
  Page<Group> second = Must(db_->GetAllGroupsPaginated(2, 2));
  ASSERT_EQ(second.Rows.size(), 2u);
  EXPECT_EQ(second.Rows[0].GroupIdentifier, "charlie");
  EXPECT_EQ(second.Rows[1].GroupIdentifier, "delta");
  ASSERT_EQ(second.Rows[0].Permissions.size(), 1u);
  EXPECT_EQ(second.Rows[0].Permissions[0].PermissionIdentifier, "read");
  EXPECT_THAT(second.Rows[1].Permissions, IsEmpty());
  EXPECT_EQ(second.Total, 4);

  Page<Group> past = Must(db_->GetAllGroupsPaginated(3, 2));
  EXPECT_THAT(past.Rows, IsEmpty());
  EXPECT_EQ(past.Total, 0);
}

TEST_P(GroupRepoTest, DeleteGroupRemovesItsDependantsInOneTransaction) {
  Migrated();
  Permission read = NewPermission(NewResource("orders"), "read");
  User ana = NewUser("ana");
  // SaveGroup stores the nested users, permissions and attributes along with the group, which the
  // first dependants() check confirms, and it fills in staff.Id for the later calls.
  Group staff;
  staff.GroupIdentifier = "staff";
  staff.Users = {ana};
  staff.Permissions = {read};
  staff.Attributes.resize(2);
  staff.Attributes[0].Key = "floor";
  staff.Attributes[1].Key = "wing";
  Must(db_->SaveGroup(staff));
  // Shares the user and the permission with staff. A delete that matched on those instead of the
  // group id would remove these links too.
  Group other = NewGroup("other");
  Must(db_->AddUserToGroup(ana, other));
  Must(db_->AddGroupPermission(other.Id, read.Id));

  // Counts what hangs on staff, in the order attributes, permission links, user links, the group
  // itself. A full set is {2, 1, 1, 1}.
  auto dependants = [&] {
    return std::vector<long long>{
        CountWhere("group_attributes", "group_id = :id", staff.Id),
        CountWhere("groups_permissions", "group_id = :id", staff.Id),
        CountWhere("users_groups", "group_id = :id", staff.Id),
        CountWhere("groups", "id = :id", staff.Id),
    };
  };
  EXPECT_EQ(dependants(), (std::vector<long long>{2, 1, 1, 1}));

  // The third step fails: the first two are undone.
  RenameTable("users_groups", "users_groups_away");
  Status failed = Quietly([&] { return db_->DeleteGroup(staff.Id); });
  // The name has to be put back before the checks: dependants() reads users_groups, and a failing
  // ASSERT would leave the test with the table still renamed.
  RenameTable("users_groups_away", "users_groups");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("unable to delete user groups from database: "));
  EXPECT_EQ(dependants(), (std::vector<long long>{2, 1, 1, 1}));

  Must(db_->DeleteGroup(staff.Id));
  EXPECT_EQ(dependants(), (std::vector<long long>{0, 0, 0, 0}));
  // The one row left in each link table belongs to the other group.
  EXPECT_EQ(Count(*db_, "users_groups"), 1);
  EXPECT_EQ(Count(*db_, "groups_permissions"), 1);
  EXPECT_EQ(Count(*db_, "users"), 1);
  EXPECT_EQ(Count(*db_, "permissions"), 1);
  Must(db_->DeleteGroup(staff.Id));  // already gone: fine
}

TEST_P(GroupRepoTest, GroupAttributes) {
  Migrated();
  Group staff = NewGroup("staff");
  Group other = NewGroup("other");
  // Saved as wing, then floor, so that reading them back as floor, then wing shows the sort by
  // key.
  for (const char* key : {"wing", "floor"}) {
    GroupAttribute attribute;
    attribute.Key = key;
    attribute.Value = std::string(key) + "-value";
    attribute.Group = staff;  // the id is taken from the related row
    Must(db_->SaveGroupAttribute(attribute));
  }
  // This one gives the group by id alone. Its key "alpha" would come first in the list if the
  // query did not filter by group.
  GroupAttribute elsewhere;
  elsewhere.Key = "alpha";
  elsewhere.GroupId = other.Id;
  Must(db_->SaveGroupAttribute(elsewhere));

  std::vector<GroupAttribute> attributes = Must(db_->GetGroupAttributesByGroupId(staff.Id));
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(attributes[0].Key, "floor");
  EXPECT_EQ(attributes[1].Key, "wing");
  EXPECT_EQ(attributes[0].Group.GroupIdentifier, "staff");

  GroupAttribute wing = Must(db_->GetGroupAttributeById(attributes[1].Id)).value();
  EXPECT_EQ(wing.Value, "wing-value");
  EXPECT_EQ(wing.Group.GroupIdentifier, "staff");
  Must(db_->DeleteGroupAttributeById(wing.Id));
  Must(db_->DeleteGroupAttributeById(wing.Id));
  EXPECT_FALSE(Must(db_->GetGroupAttributeById(wing.Id)));
  // Of the three attributes, floor and the other group's alpha remain.
  EXPECT_EQ(Count(*db_, "group_attributes"), 2);
}

QUILLORA_DB_TEST_SUITE(GroupRepoTest);

}  // namespace
}  // namespace quillora::data::testing
