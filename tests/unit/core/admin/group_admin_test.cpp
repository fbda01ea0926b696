// The console's group rules against a real database, on every engine.
#include "core/admin/group_admin_service.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/core/admin/admin_fixture.hpp"

namespace quillora::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal texts are compared whole, so a change of wording in the service has to be repeated
// here.
const std::string kFormat =
    "Invalid identifier format. It must start with a letter, can include letters, numbers, "
    "dashes, and underscores, but cannot end with a dash or underscore, or have two "
    "consecutive dashes or underscores.";
const std::string kDescriptionTooLong =
    "The description cannot exceed a maximum length of 100 characters.";
const std::string kInUse = "The group identifier is already in use.";

// Each test starts with two groups, sales and support, three permissions on one resource and two
// users. The second group lets a test show that a change to one group leaves the other alone.
class GroupAdminTest : public admin_test::AdminServiceTest {
 protected:
  void SetUp() override {
    AdminServiceTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // again here before the database is used.
    if (IsSkipped()) {
      return;
    }
    service_.emplace(db());
    sales_ = Create("sales");
    support_ = Create("support");
    data::Resource orders;
    orders.ResourceIdentifier = "orders";
    // The record has to be saved before the loop below, which copies its Id into every permission.
    ASSERT_TRUE(db().SaveResource(orders));
    for (const char* identifier : {"read", "write", "refund"}) {
      data::Permission p;
      p.PermissionIdentifier = identifier;
      p.ResourceId = orders.Id;
      ASSERT_TRUE(db().SavePermission(p));
      permissions_.push_back(p);
    }
    alice_ = AddUser("alice", "Alice");
    bob_ = AddUser("bob", "Bob");
  }

  const GroupAdminService& service() { return *service_; }

  // A failed creation is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The caller then gets a default group. The streamed text is evaluated only on
  // failure, so error() is not called on a success.
  data::Group Create(const std::string& identifier) {
    // The two flags are, in order, inclusion in the ID token and inclusion in the access token.
    auto group = service().CreateGroup({identifier, "", true, true}, "admin");
    EXPECT_TRUE(group) << identifier << ": " << group.error().Message();
    return group ? *group : data::Group{};
  }

  // Subject and email are derived from the username, so distinct names give distinct users. The
  // returned copy is the one that went through SaveUser, and the tests rely on its Id.
  data::User AddUser(const std::string& name, const std::string& givenName) {
    data::User user;
    user.Subject = name + "-subject";
    user.Username = name;
    user.GivenName = givenName;
    user.Email = name + "@example.test";
    EXPECT_TRUE(db().SaveUser(user));
    return user;
  }

  data::Group Reload(const data::Group& group) {
    // The first value() unwraps the query result and the second the optional row, so this is meant
    // only for groups that still exist.
    return db().GetGroupById(group.Id).value().value();
  }

  // "<resource>:<permission>" of each permission the group holds, in the group's order.
  std::vector<std::string> Scopes(const data::Group& group) {
    std::vector<std::string> out;
    // The result is kept in a variable because a range loop over part of a temporary could outlive
    // it. Reloading first makes the check start from the stored row and not from the caller's
    // older copy.
    const auto scopes = service().GetPermissionScopes(Reload(group)).value();
    for (const auto& s : scopes) {
      out.push_back(s.Scope);
    }
    return out;
  }

  // Sends the ids as the JSON body the service decodes. They are the complete set the group should
  // end up with: a held permission that is not listed is withdrawn, and an empty vector becomes []
  // and withdraws them all.
  Status SavePermissions(const data::Group& group, const std::vector<data::Id>& ids) {
    return service().SavePermissions(
        nlohmann::json{{"groupId", group.Id}, {"assignedPermissionsIds", ids}}.dump(), "admin");
  }

  // The service takes record ids as text, as they would arrive in a request, so the tests convert
  // them here.
  std::string Id(const auto& record) { return std::to_string(record.Id); }

  // Held in an optional because the service needs db(), which is first used in SetUp after the
  // skip check.
  std::optional<GroupAdminService> service_;
  // These are snapshots from SetUp. Later changes in the database do not reach them, so tests read
  // the stored state through Reload or the service.
  data::Group sales_, support_;
  // Kept in creation order: index 0 is read, 1 is write and 2 is refund.
  std::vector<data::Permission> permissions_;
  data::User alice_, bob_;
};

TEST_P(GroupAdminTest, CreateAndSettingsRefuseInOrder) {
  struct Case {
    std::string identifier;
    std::string description;
    std::string error;
  };
  // 51 two-byte letters: 51 characters, 102 bytes.
  std::string accents;
  for (int i = 0; i < 51; ++i) {
    accents += "\xC3\xA9";
  }
  // Several entries break two rules at once to fix the order: a blank identifier is reported
  // before a long description, and a long description before a short identifier. The limit of 100
  // is measured in bytes, which is why the 51 accented letters are refused. A padded identifier is
  // not repaired but fails the format rule.
  const Case create[] = {
      {" ", std::string(101, 'd'), "Group identifier is required."},
      {"x", " " + std::string(101, 'd') + " ", kDescriptionTooLong},
      {"x", accents, kDescriptionTooLong},
      {"ab", "", "The identifier must be at least 3 characters long."},
      {"team--a", "", kFormat},
      {" team", "", kFormat},  // checked as typed, not trimmed
      {"sales", "", kInUse},
  };
  for (const Case& c : create) {
    auto created = service().CreateGroup({c.identifier, c.description, true, true}, "admin");
    ASSERT_FALSE(created) << c.identifier;
    EXPECT_EQ(Refusal(created.error()), c.error) << c.identifier;
  }
  // Creation cleans the description before storing it: the outer blanks and the tags go, which
  // leaves "The team". The two flags differ so that a mix-up between them would show.
  auto team = service().CreateGroup({"team", "  The <b>team</b>  ", false, true}, "admin");
  ASSERT_TRUE(team) << team.error().Message();
  data::Group stored = Reload(*team);
  EXPECT_EQ(stored.GroupIdentifier, "team");
  EXPECT_EQ(stored.Description, "The team");
  EXPECT_FALSE(stored.IncludeInIdToken);
  EXPECT_TRUE(stored.IncludeInAccessToken);
  EXPECT_THAT(Audit("created_group"), HasSubstr("\"groupIdentifier\":\"team\""));

  // An empty identifier gets the length message here, not the "required" one that creation gives.
  // The padded description has 1 + 99 + 1 = 101 characters and is refused although it would fit
  // once trimmed.
  const Case settings[] = {
      {"", "", "The identifier must be at least 3 characters long."},
      {"sales", "", kInUse},
      {"team", std::string(101, 'd'), kDescriptionTooLong},
      {"team", " " + std::string(99, 'd') + " ", kDescriptionTooLong},  // not trimmed first
  };
  for (const Case& c : settings) {
    auto saved = service().UpdateSettings(stored, {c.identifier, c.description, true, true}, "a");
    ASSERT_FALSE(saved) << c.identifier;
    EXPECT_EQ(Refusal(saved.error()), c.error) << c.identifier;
  }
  // The refused saves, two of which carried an empty description, must have left the stored one
  // alone.
  EXPECT_EQ(Reload(stored).Description, "The team");

  // Its own identifier is not "in use"; the flags follow the boxes.
  ASSERT_TRUE(service().UpdateSettings(stored, {"team", " Renamed ", true, false}, "admin"));
  stored = Reload(stored);
  EXPECT_EQ(stored.Description, "Renamed");
  EXPECT_TRUE(stored.IncludeInIdToken);
  EXPECT_FALSE(stored.IncludeInAccessToken);
  // A rename keeps the Id, so the reload below still finds the row through a copy that carries the
  // old identifier.
  ASSERT_TRUE(service().UpdateSettings(stored, {"crew", "", true, false}, "admin"));
  EXPECT_EQ(Reload(stored).GroupIdentifier, "crew");
  EXPECT_THAT(Audit("updated_group"), HasSubstr("\"groupIdentifier\":\"crew\""));

  // These are faults in the request and not in a form field, hence the check that they are not
  // validation errors. "424242" parses as an id but belongs to no group.
  for (auto [text, error] :
       {std::pair{"", "groupId is required"}, std::pair{"7x", "invalid groupId: 7x"},
        std::pair{"-1", "invalid groupId: -1"}, std::pair{"424242", "group not found"}}) {
    auto found = service().GetGroup(text);
    ASSERT_FALSE(found) << text;
    EXPECT_FALSE(found.error().IsValidation()) << text;
    EXPECT_EQ(found.error().Message(), error);
  }
}

TEST_P(GroupAdminTest, SettingsKeepThePermissionsAndMembers) {
  ASSERT_TRUE(SavePermissions(sales_, {permissions_[0].Id}));
  ASSERT_TRUE(service().AddMember(sales_, Id(alice_), "admin"));
  // This copy is taken while the permission is still granted, so it is out of date by the time the
  // settings are saved with it.
  const data::Group loaded = service().GetGroup(Id(sales_)).value();
  // Withdrawn on another page after this one loaded the group.
  ASSERT_TRUE(SavePermissions(sales_, {}));
  ASSERT_TRUE(service().UpdateSettings(loaded, {"sales", "x", true, true}, "admin"));
  // Saving settings must not write relations back from an old copy, or the withdrawn permission
  // would return. The member stays because only the permissions were changed.
  EXPECT_TRUE(Scopes(sales_).empty());
  EXPECT_EQ(service().CountMembers(sales_), 1);
}

TEST_P(GroupAdminTest, AttributeKeyAndValueRules) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: accepted
  };
  // Keys follow the identifier format and its upper limit of 32, but not the minimum of 3. Only a
  // truly empty key is "required", while a single blank falls through to the format rule. Values
  // are tested on both sides of their limit: 251 characters are refused and 250 accepted.
  const Case cases[] = {
      {"", "v", "Attribute key is required"},
      {" ", "v", kFormat},
      {"has blank", "v", kFormat},
      {"cost--center", "v", kFormat},
      {std::string(33, 'k'), "v",
       "The identifier cannot exceed a maximum length of 32 characters."},
      {"k", std::string(251, 'v'),
       "The attribute value cannot exceed a maximum length of 250 characters. Please make the "
       "value shorter."},
      {"k", std::string(250, 'v'), ""},
      {"a", "", ""},  // one letter: no minimum length
  };
  for (const Case& c : cases) {
    // Accepted entries are really added to the group. Success is mapped to an empty text so that
    // one comparison serves both outcomes.
    auto added = service().AddAttribute(sales_, {c.key, c.value, true, false}, "admin");
    EXPECT_EQ(added ? "" : Refusal(added.error()), c.error) << c.key;
  }
  // Stored exactly as typed.
  auto added = service().AddAttribute(sales_, {"region", "  <b>EU</b> ", false, true}, "admin");
  ASSERT_TRUE(added);
  // Read back from the database, since the object returned by AddAttribute would not prove what
  // was stored. Unlike a group description, the value keeps its blanks and tags.
  const data::GroupAttribute stored = service().GetAttribute(sales_, Id(*added)).value();
  EXPECT_EQ(stored.Value, "  <b>EU</b> ");
  EXPECT_FALSE(stored.IncludeInIdToken);
  EXPECT_TRUE(stored.IncludeInAccessToken);
  // The comma after the id closes the number. Without it, a search for id 1 would also match 12.
  EXPECT_THAT(Audit("added_group_attribute"),
              HasSubstr("\"groupAttributeId\":" + Id(*added) + ","));

  auto refused = service().UpdateAttribute(sales_, stored, {"re gion", "x", true, true}, "admin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Refusal(refused.error()), kFormat);
  ASSERT_TRUE(service().UpdateAttribute(sales_, stored, {"area", "EU", true, false}, "admin"));
  // The lookup uses the Id of the older copy, which the change of key does not affect.
  const data::GroupAttribute edited = service().GetAttribute(sales_, Id(stored)).value();
  EXPECT_EQ(edited.Key, "area");
  EXPECT_TRUE(edited.IncludeInIdToken);
  EXPECT_FALSE(edited.IncludeInAccessToken);
  EXPECT_THAT(Audit("updated_group_attribute"), HasSubstr("\"groupIdentifier\":\"sales\""));
}

TEST_P(GroupAdminTest, AnAttributeIsFoundOnlyThroughItsOwnGroup) {
  // The attribute belongs to support, and the calls below try to reach it through sales.
  const data::GroupAttribute theirs =
      service().AddAttribute(support_, {"tier", "gold", true, true}, "admin").value();
  for (auto [text, error] :
       {std::pair{"", "attributeId is required"}, std::pair{"x", "invalid attributeId: x"},
        std::pair{"424242", "attribute not found"}}) {
    auto found = service().GetAttribute(sales_, text);
    ASSERT_FALSE(found) << text;
    EXPECT_EQ(found.error().Message(), error);
  }
  // An attribute of another group gets the same answer as an id that does not exist.
  EXPECT_EQ(service().GetAttribute(sales_, Id(theirs)).error().Message(), "attribute not found");
  // Holding the loaded record is not enough, because the update also checks that it belongs to the
  // group passed in.
  EXPECT_EQ(
      service().UpdateAttribute(sales_, theirs, {"tier", "x", true, true}, "a").error().Message(),
      "attribute not found");
  // The pair types are spelled out because Id(theirs) is a std::string and all elements of the
  // braced list need one type. With literals alone, as above, the type can be deduced.
  for (auto [text, error] :
       {std::pair<std::string, std::string>{"", "attribute id is required"},
        std::pair<std::string, std::string>{Id(theirs), "attribute not found"}}) {
    auto removed = service().RemoveAttribute(sales_, text, "admin");
    ASSERT_FALSE(removed) << text;
    EXPECT_EQ(removed.error().Message(), error);
  }
  // Neither the refused update nor the refused removals may have taken the row away.
  EXPECT_EQ(service().GetAttributes(support_).value().size(), 1u);

  ASSERT_TRUE(service().RemoveAttribute(support_, Id(theirs), "admin"));
  EXPECT_TRUE(service().GetAttributes(support_).value().empty());
  EXPECT_THAT(Audit("deleted_group_attribute"), HasSubstr("\"groupId\":" + Id(support_)));
}

TEST_P(GroupAdminTest, MembersAddRemoveAndPages) {
  for (auto [text, error] :
       {std::pair{"", "userId is required"}, std::pair{"abc", "invalid userId: abc"},
        std::pair{"424242", "user not found"}}) {
    auto added = service().AddMember(sales_, text, "admin");
    ASSERT_FALSE(added) << text;
    EXPECT_FALSE(added.error().IsValidation());
    EXPECT_EQ(added.error().Message(), error);
  }
  EXPECT_EQ(service().CountMembers(sales_), 0);
  // An empty text means that no such event was written, so refused additions leave no trace in the
  // audit log.
  EXPECT_EQ(Audit("user_added_to_group"), "");

  // Bob joins first on purpose: the page below must list Alice before him, so the order cannot be
  // the order of joining.
  ASSERT_TRUE(service().AddMember(sales_, Id(bob_), "admin"));
  ASSERT_TRUE(service().AddMember(sales_, Id(alice_), "admin"));
  // Adding a present member again succeeds, so a repeated request does no harm.
  ASSERT_TRUE(service().AddMember(sales_, Id(alice_), "admin"));  // again: no second row
  EXPECT_EQ(service().CountMembers(sales_), 2);
  EXPECT_THAT(Audit("user_added_to_group"), HasSubstr("\"userId\":" + Id(alice_)));
  std::vector<std::string> names;
  const auto page = service().GetMembers(sales_, 1).value();
  for (const auto& u : page.Rows) {
    names.push_back(u.GivenName);
  }
  EXPECT_THAT(names, ElementsAre("Alice", "Bob"));
  EXPECT_EQ(page.Total, 2);
  // A page past the end is an empty list and not an error.
  EXPECT_TRUE(service().GetMembers(sales_, 2).value().Rows.empty());

  ASSERT_TRUE(service().RemoveMember(sales_, Id(alice_), "admin"));
  EXPECT_EQ(service().CountMembers(sales_), 1);
  EXPECT_THAT(Audit("user_removed_from_group"), HasSubstr("\"userId\":" + Id(alice_)));
  EXPECT_EQ(service().RemoveMember(sales_, "424242", "admin").error().Message(), "user not found");
}

// A plain TEST is enough, because ParseMembersPage is static and needs no database.
TEST(GroupAdminServiceTest, MembersPageNumber) {
  struct Case {
    const char* text;
    int page;           // when accepted
    const char* error;  // else
  };
  // A missing page means the first one. Zero and negative numbers parse but are out of range, so
  // their message differs from that for text that is no integer. 99999999999 does not fit a 32-bit
  // int and is treated as unparsable.
  const Case cases[] = {
      {"", 1, ""},
      {"3", 3, ""},
      {"0", 0, "invalid page 0"},
      {"-2", 0, "invalid page -2"},
      {"abc", 0, "invalid page: abc is not an integer"},
      {"1.5", 0, "invalid page: 1.5 is not an integer"},
      {"99999999999", 0, "invalid page: 99999999999 is not an integer"},
  };
  for (const Case& c : cases) {
    auto page = GroupAdminService::ParseMembersPage(c.text);
    EXPECT_EQ(page ? "" : page.error().Message(), c.error) << c.text;
    // The number can be read only on success; the refused rows keep 0 as a filler.
    if (page) {
      EXPECT_EQ(*page, c.page) << c.text;
    }
  }
}

TEST_P(GroupAdminTest, MemberSearch) {
  // A blank query is a success without a list, which differs from a search that ran and found
  // nobody.
  EXPECT_FALSE(service().SearchMembers(sales_, "  \t ").value().has_value());
  for (int i = 0; i < 20; ++i) {
    AddUser("crowd" + std::to_string(i), "Crowd");
  }
  ASSERT_TRUE(service().AddMember(sales_, Id(alice_), "admin"));
  ASSERT_TRUE(service().AddMember(support_, Id(bob_), "admin"));
  // 20 users match but only 15 come back, which is the cap on results. The blanks around the query
  // are ignored.
  EXPECT_EQ(service().SearchMembers(sales_, " crowd ").value()->size(), 15u);

  std::vector<std::string> found;
  // The text occurs only in the email addresses, so this also covers searching by email. It
  // matches all 22 users added here, more than the cap, so the check also needs Alice and Bob to
  // come before the crowd.
  const auto results = service().SearchMembers(sales_, "example.test").value();
  for (const auto& r : *results) {
    if (r.User.Username == "alice" || r.User.Username == "bob") {
      found.push_back(r.User.Username + (r.AddedToGroup ? " in group" : ""));
    }
  }
  // Bob belongs to support, so he must not be marked when the search is made for sales.
  EXPECT_THAT(found, ElementsAre("alice in group", "bob"));
}

TEST_P(GroupAdminTest, PermissionsSaveGrantsAndWithdraws) {
  const data::Id read = permissions_[0].Id, write = permissions_[1].Id, refund = permissions_[2].Id;
  // The repeated id must neither fail nor grant the permission twice.
  ASSERT_TRUE(SavePermissions(sales_, {write, read, write}));
  EXPECT_THAT(Scopes(sales_), ::testing::UnorderedElementsAre("orders:read", "orders:write"));
  EXPECT_THAT(Audit("added_group_permission"),
              HasSubstr("\"permissionId\":" + std::to_string(read)));

  // One save does both: refund is new and gets granted, read stays, and write is missing from the
  // list and gets withdrawn.
  ASSERT_TRUE(SavePermissions(sales_, {refund, read}));
  EXPECT_THAT(Scopes(sales_), ::testing::UnorderedElementsAre("orders:read", "orders:refund"));
  EXPECT_THAT(Audit("deleted_group_permission"),
              HasSubstr("\"permissionId\":" + std::to_string(write)));

  // Stops at an unknown id: what came before stays granted, nothing is withdrawn.
  auto stopped = SavePermissions(sales_, {write, 424242});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "permission not found");
  // Read and refund were not in the refused list and are still held, which shows that withdrawals
  // come only after every grant has succeeded. A failed save can therefore leave a group with more
  // permissions than before.
  EXPECT_THAT(Scopes(sales_),
              ::testing::UnorderedElementsAre("orders:read", "orders:refund", "orders:write"));

  ASSERT_TRUE(SavePermissions(sales_, {}));
  EXPECT_TRUE(Scopes(sales_).empty());
  EXPECT_TRUE(Scopes(support_).empty());

  // Ids must be non-negative JSON numbers, so the text "1" and -1 both fail while decoding, before
  // any group is looked up.
  for (auto [body, error] :
       {std::pair{std::string("{"), "unable to decode the request body"},
        std::pair{std::string(R"({"groupId": "1"})"), "unable to decode the request body"},
        std::pair{std::string(R"({"groupId": 1, "assignedPermissionsIds": [-1]})"),
                  "unable to decode the request body"},
        std::pair{std::string(R"({"groupId": 424242, "assignedPermissionsIds": []})"),
                  "group not found"}}) {
    auto saved = service().SavePermissions(body, "admin");
    ASSERT_FALSE(saved) << body;
    // Only the start is compared, which leaves room for details after the fixed text.
    EXPECT_THAT(saved.error().Message(), StartsWith(error)) << body;
  }
}

TEST_P(GroupAdminTest, DeleteTakesTheExactIdentifierAndLeavesNoDependants) {
  // Fills each table that refers to a group. Bob and the read permission are shared with support,
  // so a delete that went by user or permission instead of by group would be noticed.
  ASSERT_TRUE(service().AddAttribute(sales_, {"tier", "gold", true, true}, "admin"));
  ASSERT_TRUE(SavePermissions(sales_, {permissions_[0].Id, permissions_[1].Id}));
  ASSERT_TRUE(service().AddMember(sales_, Id(alice_), "admin"));
  ASSERT_TRUE(service().AddMember(sales_, Id(bob_), "admin"));
  ASSERT_TRUE(service().AddMember(support_, Id(bob_), "admin"));
  ASSERT_TRUE(SavePermissions(support_, {permissions_[0].Id}));

  // The typed confirmation must match exactly: neither case nor a leading blank is forgiven.
  for (auto [typed, error] :
       {std::pair{"", "Group identifier is required."},
        std::pair{"Sales", "Group identifier does not match the group being deleted."},
        std::pair{" sales", "Group identifier does not match the group being deleted."}}) {
    auto refused = service().DeleteGroup(sales_, typed, "admin");
    ASSERT_FALSE(refused) << typed;
    EXPECT_EQ(Refusal(refused.error()), error);
  }
  EXPECT_EQ(service().CountMembers(sales_), 2);

  ASSERT_TRUE(service().DeleteGroup(sales_, "sales", "admin"));
  EXPECT_FALSE(db().GetGroupById(sales_.Id).value().has_value());
  // The fixture's copy still holds the Id after the row is gone, so leftovers can be counted by
  // it.
  for (const char* table : {"group_attributes", "groups_permissions", "users_groups"}) {
    EXPECT_EQ(CountWhere(table, "group_id = :id", sales_.Id), 0) << table;
  }
  // The users, the permissions and the other group stay.
  EXPECT_TRUE(db().GetUserById(alice_.Id).value().has_value());
  EXPECT_TRUE(db().GetPermissionById(permissions_[0].Id).value().has_value());
  EXPECT_EQ(service().CountMembers(support_), 1);
  EXPECT_THAT(Scopes(support_), ElementsAre("orders:read"));
  // The entry names the group by its identifier, which can no longer be looked up once the row is
  // deleted.
  EXPECT_THAT(Audit("deleted_group"), HasSubstr("\"groupIdentifier\":\"sales\""));
}

}  // namespace

// TEST_P bodies run only for the parameters of an instantiated suite, so the database tests above
// depend on this line. MembersPageNumber does not.
QUILLORA_DB_TEST_SUITE(GroupAdminTest);

}  // namespace quillora::core
