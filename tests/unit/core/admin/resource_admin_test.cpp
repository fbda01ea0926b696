// The console's resource and permission rules against a real database, on every engine.
#include "core/admin/resource_admin.hpp"

#include <functional>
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

const std::string kFormat =
    "Invalid identifier format. It must start with a letter, can include letters, numbers, "
    "dashes, and underscores, but cannot end with a dash or underscore, or have two "
    "consecutive dashes or underscores.";
// The long-description rows use 101 characters, one past the limit named here, so they sit on the
// first length that must be refused.
const std::string kDescriptionTooLong =
    "The description cannot exceed a maximum length of 100 characters.";

// Gives each test two ordinary resources: orders with read and write, and billing with pay. One
// user and one client hold all three permissions, so a test can tell whether a change to one
// resource kept or dropped assignments, and whether it leaked into the other resource.
class ResourceAdminTest : public admin_test::AdminServiceTest {
 protected:
  void SetUp() override {
    AdminServiceTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so without this check the lines
    // below would go on to use a database that was not prepared.
    if (IsSkipped()) {
      return;
    }
    // The service is held in an optional because it needs the database, which can be used only
    // once the base SetUp has run.
    service_.emplace(db());
    orders_ = Create("orders");
    read_ = AddPermission(orders_, "read");
    write_ = AddPermission(orders_, "write");
    billing_ = Create("billing");
    pay_ = AddPermission(billing_, "pay");
    data::User alice;
    alice.Subject = "alice-subject";
    alice.Username = "alice";
    alice.Email = "alice@example.test";
    ASSERT_TRUE(db().SaveUser(alice));
    data::Client shop;
    shop.ClientIdentifier = "shop";
    shop.DefaultAcrLevel = std::string(data::kAcrLevel1);
    shop.IncludeOpenIDConnectClaimsInAccessToken = "default";
    ASSERT_TRUE(db().SaveClient(shop));
    // Each permission gets one user link and one client link, so Links() starts at 2 for each of
    // the three. The later expectations of 2 and 0 rest on this.
    for (const data::Permission* p : {&read_, &write_, &pay_}) {
      ASSERT_TRUE(db().AddUserPermission(alice.Id, p->Id));
      ASSERT_TRUE(db().AddClientPermission(shop.Id, p->Id));
    }
  }

  const ResourceAdminService& service() { return *service_; }

  // Goes through the service, so the identifier and description meet the same rules as on the
  // console. A failure is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, and an empty resource is handed back.
  data::Resource Create(const std::string& identifier, const std::string& description = "") {
    auto resource = service().CreateResource(identifier, description, "admin");
    EXPECT_TRUE(resource) << identifier << ": " << resource.error().Message();
    return resource ? *resource : data::Resource{};
  }

  // Writes straight to the database and so bypasses the service's checks and its audit entries.
  // The returned copy carries the stored Id, which tests use later to rename, look up or count
  // links. For "read" the description becomes "about read", which makes an overwritten description
  // easy to spot.
  data::Permission AddPermission(const data::Resource& resource, const std::string& identifier) {
    data::Permission p;
    p.PermissionIdentifier = identifier;
    p.Description = "about " + identifier;
    p.ResourceId = resource.Id;
    EXPECT_TRUE(db().SavePermission(p));
    return p;
  }

  // identifier (description) per stored permission of the resource, in id order.
  std::vector<std::string> Listed(const data::Resource& resource) {
    std::vector<std::string> out;
    const auto permissions = db().GetPermissionsByResourceId(resource.Id).value();
    for (const auto& p : permissions) {
      out.push_back(p.PermissionIdentifier + " (" + p.Description + ")");
    }
    return out;
  }

  // Adds the user and the client assignments of one permission, so 0 means that neither table
  // still refers to it.
  long long Links(data::Id permissionId) {
    return CountWhere("users_permissions", "permission_id = :id", permissionId) +
           CountWhere("clients_permissions", "permission_id = :id", permissionId);
  }

  // Builds a request body whose resourceId agrees with the resource argument. The outcome has two
  // levels: an error in the Result for requests that fail outright, and a Result that holds
  // Success false plus a sentence for entries that break a rule. Tests therefore check the Result
  // before they read Success.
  Result<SavePermissionsResult> Save(const data::Resource& resource, const nlohmann::json& list) {
    return service().SavePermissions(
        resource, nlohmann::json{{"resourceId", resource.Id}, {"permissions", list}}.dump(),
        "admin");
  }

  static nlohmann::json Entry(long long id, const std::string& identifier,
                              const std::string& description = "") {
    // The JSON library turns this list into an object because each element is a pair that starts
    // with a string. A positive id names a stored permission, and the tests use negative ids for
    // entries to be created. The description defaults to empty, and saving such an entry clears
    // the stored text.
    return {{"id", id}, {"permissionIdentifier", identifier}, {"description", description}};
  }

  std::optional<ResourceAdminService> service_;
  data::Resource orders_, billing_;
  data::Permission read_, write_, pay_;
};

TEST_P(ResourceAdminTest, CreateAndSettingsRefuseInOrder) {
  struct Case {
    std::string identifier;
    std::string description;
    std::string error;
  };
  // The rows also pin the order of the checks. "x" is too short as well, yet its 101-character
  // description is what gets reported, so description length is tested before identifier length.
  // "orders" is well formed and fails only because SetUp already created it.
  const Case create[] = {
      {" ", "", "Resource identifier is required."},
      {"x", std::string(101, 'd'), kDescriptionTooLong},
      {"ab", "", "The identifier must be at least 3 characters long."},
      {"9lives", "", kFormat},
      {"orders", "", "The resource identifier is already in use."},
  };
  for (const Case& c : create) {
    auto created = service().CreateResource(c.identifier, c.description, "admin");
    ASSERT_FALSE(created) << c.identifier;
    EXPECT_EQ(Refusal(created.error()), c.error) << c.identifier;
  }
  // The identifier is trimmed, and the description is both trimmed and stripped of tags: "
  // Parcels <i>and</i> more " is stored as "Parcels and more". The description is read back from
  // the database, so the check covers the row and not just the returned object.
  data::Resource shipping = Create(" shipping ", "  Parcels <i>and</i> more ");
  EXPECT_EQ(shipping.ResourceIdentifier, "shipping");
  EXPECT_EQ(db().GetResourceById(shipping.Id).value()->Description, "Parcels and more");
  EXPECT_THAT(Audit("created_resource"), HasSubstr("\"resourceIdentifier\":\"shipping\""));

  // Unlike creation, an empty identifier is reported here as too short and not as missing. The
  // last row passes the resource's own current identifier, and the answer is about the
  // description.
  const Case settings[] = {
      {"", "", "The identifier must be at least 3 characters long."},
      {"billing", "", "The resource identifier is already in use."},
      {"shipping", std::string(101, 'd'), kDescriptionTooLong},
  };
  for (const Case& c : settings) {
    auto saved = service().UpdateSettings(shipping, c.identifier, c.description, "admin");
    ASSERT_FALSE(saved) << c.identifier;
    EXPECT_EQ(Refusal(saved.error()), c.error) << c.identifier;
  }
  // A successful update is checked on a freshly read row, because the local copy still holds the
  // values from creation.
  ASSERT_TRUE(service().UpdateSettings(shipping, "delivery", " Parcels ", "admin"));
  const data::Resource stored = db().GetResourceById(shipping.Id).value().value();
  EXPECT_EQ(stored.ResourceIdentifier, "delivery");
  EXPECT_EQ(stored.Description, "Parcels");
  EXPECT_THAT(Audit("updated_resource"), HasSubstr("\"resourceIdentifier\":\"delivery\""));

  // The three texts fail at different stages: nothing given, not a number, and a number that no
  // row has. Every pair must deduce to the same type for the braced list to compile, so keep both
  // members as plain string literals.
  for (auto [text, error] :
       {std::pair{"", "resourceId is required"}, std::pair{"x1", "invalid resourceId: x1"},
        std::pair{"424242", "resource not found"}}) {
    auto found = service().GetResource(text);
    ASSERT_FALSE(found) << text;
    EXPECT_EQ(found.error().Message(), error);
  }
}

TEST_P(ResourceAdminTest, TheSystemResourceRefusesEveryChange) {
  const data::Resource& sys = systemResource_;
  // Snapshot of the permissions before any attempt, compared again once all three changes have
  // been refused.
  const auto before = Listed(sys);
  struct Case {
    const char* name;
    std::function<Status()> change;
    const char* error;
  };
  const Case cases[] = {
      {"settings", [&] { return service().UpdateSettings(sys, "authserver", "x", "admin"); },
       "cannot update settings for a system level resource"},
      {"permissions",
       [&]() -> Status {
         // SavePermissions returns a different result type from the other two operations, so its
         // error is repacked as a Status to let one table hold all three. The explicit array()
         // matters for a single entry, since a braced list of one JSON value may be taken as a
         // copy of that value and not as an array.
         auto saved = Save(sys, nlohmann::json::array({Entry(-1, "extra")}));
         return saved ? Status() : Status(tl::unexpected(saved.error()));
       },
       "system level resources cannot be modified"},
      {"delete", [&] { return service().DeleteResource(sys, "authserver", "admin"); },
       "system level resources cannot be deleted"},
  };
  for (const Case& c : cases) {
    auto changed = c.change();
    ASSERT_FALSE(changed) << c.name;
    // These refusals are plain errors and not validation errors, which separates them from the
    // input mistakes that Refusal() unpacks in the other tests.
    EXPECT_FALSE(changed.error().IsValidation()) << c.name;
    EXPECT_EQ(changed.error().Message(), c.error) << c.name;
  }
  EXPECT_EQ(Listed(sys), before);
  // The settings attempt passed "x" as description, so an update that slipped through would show
  // up here.
  EXPECT_EQ(db().GetResourceById(sys.Id).value()->Description, "");
}

TEST_P(ResourceAdminTest, PermissionCheck) {
  struct Case {
    std::string identifier;
    std::string description;
    std::string error;  // empty: valid
  };
  // Markup is treated differently in the two fields. In a description it is a refusal of its own,
  // whereas CreateResource strips it; in an identifier it is removed first, so "<b></b>" ends up
  // as missing. The " read " row is valid although orders already has that permission, because
  // this check is about form and not about duplicates.
  const Case cases[] = {
      {"read", " <b>bold</b> ",
       "The description contains invalid characters, as we do not permit the use of HTML in the "
       "description."},
      {"  ", "", "Permission identifier is required."},
      {"<b></b>", "", "Permission identifier is required."},  // nothing left once sanitized
      {"rd", "", "The identifier must be at least 3 characters long."},
      {"read-", "", kFormat},
      {"read", std::string(101, 'd'), kDescriptionTooLong},
      {" read ", "  Read orders  ", ""},
      {"pay", "", ""},  // another resource's: the check does not look
  };
  // An empty expected error stands for a valid row, so Valid and Error are checked against each
  // other as well as against the table.
  for (const Case& c : cases) {
    const ValidatePermissionResult r = service().ValidatePermission(c.identifier, c.description);
    EXPECT_EQ(r.Valid, c.error.empty()) << c.identifier;
    EXPECT_EQ(r.Error, c.error) << c.identifier;
  }
}

// A save treats the list as the full new set. The entry with the id of "read" renames that row,
// the two negative ids create rows, and "write" is deleted because the list leaves it out. The
// expected listing is in id order, so the renamed row comes first and the new ones follow in the
// order they were sent.
TEST_P(ResourceAdminTest, SaveRenamesKeepingIdsAddsAndDeletes) {
  const long long id = static_cast<long long>(read_.Id);
  auto saved = Save(orders_, {Entry(id, " view ", " See orders "), Entry(-1, "ship", "Ship"),
                              Entry(-2, "refund")});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->Success);
  EXPECT_EQ(saved->Error, "");
  EXPECT_THAT(Listed(orders_), ElementsAre("view (See orders)", "ship (Ship)", "refund ()"));
  EXPECT_EQ(Links(read_.Id), 2);   // renamed: the same row, its assignments kept
  EXPECT_EQ(Links(write_.Id), 0);  // left out: deleted with its assignments
  EXPECT_FALSE(db().GetPermissionById(write_.Id).value().has_value());
  EXPECT_THAT(Listed(billing_), ElementsAre("pay (about pay)"));
  EXPECT_THAT(Audit("updated_resource_permissions"),
              HasSubstr("\"resourceId\":" + std::to_string(orders_.Id)));

  // An empty list deletes them all.
  ASSERT_TRUE(Save(orders_, nlohmann::json::array()).value().Success);
  EXPECT_TRUE(Listed(orders_).empty());
}

TEST_P(ResourceAdminTest, SaveRefusalsChangeNothingBeforeTheFirstStoredEntry) {
  const long long readId = static_cast<long long>(read_.Id);
  const long long writeId = static_cast<long long>(write_.Id);
  struct Case {
    nlohmann::json list;
    std::string error;
  };
  // The first row shows that duplicates are compared after trimming: "read" and " read " collide.
  // Its first entry is valid on its own and would clear the description of "read" if it were
  // stored, so the listing after the loop proves that duplicates are found before anything is
  // written.
  const Case cases[] = {
      {{Entry(readId, "read"), Entry(-1, " read ")}, "Permission read is duplicated."},
      {{Entry(readId, ""), Entry(writeId, "write")}, "Permission identifier is required."},
      {nlohmann::json::array({Entry(readId, "r--d")}), kFormat},
      {nlohmann::json::array({Entry(readId, "read", std::string(101, 'd'))}), kDescriptionTooLong},
  };
  // All rows run against the same stored data, which works only because each refusal leaves it as
  // it was.
  for (const Case& c : cases) {
    auto saved = Save(orders_, c.list);
    ASSERT_TRUE(saved) << c.error << ": " << saved.error().Message();
    EXPECT_FALSE(saved->Success);
    EXPECT_EQ(saved->Error, c.error);
  }
  EXPECT_THAT(Listed(orders_), ElementsAre("read (about read)", "write (about write)"));

  // Entries before a refused one stay stored; nothing is deleted.
  auto partly = Save(orders_, {Entry(readId, "view"), Entry(-1, "a")});
  // The first entry is valid and gets stored as "view" with an empty description; then "a" is
  // refused for its length. "write" is missing from the list but survives, so deletions come only
  // after every entry has been accepted. A caller cannot treat Success false as nothing changed.
  ASSERT_TRUE(partly);
  EXPECT_FALSE(partly->Success);
  EXPECT_THAT(Listed(orders_), ElementsAre("view ()", "write (about write)"));
  // The audit entry belongs to a completed save, so even a partly stored one leaves none.
  EXPECT_EQ(Audit("updated_resource_permissions"), "");
}

TEST_P(ResourceAdminTest, SaveErrors) {
  const long long readId = static_cast<long long>(read_.Id);
  const long long payId = static_cast<long long>(pay_.Id);
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Takes the resource id separately, so that a row can name a different resource from the one
  // passed to the service. Save() always makes the two agree.
  auto body = [&](const nlohmann::json& list, data::Id resourceId) {
    return nlohmann::json{{"resourceId", resourceId}, {"permissions", list}}.dump();
  };
  // The failures here come back as errors in the Result, not as Success false. The "zero" row
  // marks a boundary: 0 is looked up like an existing id and not found, whereas -1 and -2 create
  // entries in the other tests.
  const Case cases[] = {
      {"not JSON", "{", "unable to decode the request body"},
      {"id as text", R"({"resourceId": 1, "permissions": [{"id": "1"}]})",
       "unable to decode the request body"},
      {"mismatch", body(nlohmann::json::array({Entry(readId, "read")}), billing_.Id),
       "resourceId mismatch"},
      // Another resource's permission is not found, so it can be neither renamed nor removed.
      {"foreign", body(nlohmann::json::array({Entry(payId, "hijacked")}), orders_.Id),
       "permission not found"},
      {"unknown", body(nlohmann::json::array({Entry(987654, "read")}), orders_.Id),
       "permission not found"},
      {"zero", body(nlohmann::json::array({Entry(0, "read")}), orders_.Id), "permission not found"},
  };
  for (const Case& c : cases) {
    auto saved = service().SavePermissions(orders_, c.body, "admin");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_FALSE(saved.error().IsValidation()) << c.name;
    // Only the start of the message is compared, which leaves room for details after it.
    EXPECT_THAT(saved.error().Message(), StartsWith(c.error)) << c.name;
  }
  // Had the "foreign" row worked, "pay" would now be called "hijacked" or have left billing.
  EXPECT_THAT(Listed(billing_), ElementsAre("pay (about pay)"));
  EXPECT_THAT(Listed(orders_), ElementsAre("read (about read)", "write (about write)"));

  // An identifier another resource defines passes the check but not the store; the entries
  // stored before it remain.
  auto clash = Save(orders_, {Entry(readId, "view"), Entry(-1, "pay")});
  // In contrast to a broken form rule, a clash found by the database is an error in the Result.
  // The rename to "view" before it stays, and "write", which the list omits, is not deleted.
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().Message(), StartsWith("unable to save permission in database"));
  EXPECT_THAT(Listed(orders_), ElementsAre("view ()", "write (about write)"));
}

TEST_P(ResourceAdminTest, SaveTakesAPermissionRemovedAndCreatedAgain) {
  // On the page: "read" deleted, then a new "read" created; the stored one makes way.
  auto saved = Save(orders_, {Entry(static_cast<long long>(write_.Id), "write"),
                              Entry(-1, "read", "Read again")});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->Success);
  EXPECT_THAT(Listed(orders_), ElementsAre("write ()", "read (Read again)"));
  EXPECT_FALSE(db().GetPermissionById(read_.Id).value().has_value());
  EXPECT_EQ(Links(write_.Id), 2);
}

TEST_P(ResourceAdminTest, LookupLeavesOutUserinfo) {
  std::vector<std::string> system;
  const auto assignable =
      service().GetAssignablePermissions(std::to_string(systemResource_.Id)).value();
  for (const auto& p : assignable) {
    system.push_back(p.PermissionIdentifier);
  }
  // The system resource's list comes back without userinfo, while an ordinary resource such as
  // orders gets both of its permissions.
  EXPECT_THAT(system, ElementsAre("manage-account", "admin-website"));
  EXPECT_EQ(service().GetAssignablePermissions(std::to_string(orders_.Id)).value().size(), 2u);
  // A well-formed id that matches no resource gives an empty list, not an error. Only text that is
  // no valid id fails, as the loop below shows.
  EXPECT_TRUE(service().GetAssignablePermissions("424242").value().empty());
  for (const char* bad : {"", "-1", "1.0", "one"}) {
    EXPECT_FALSE(service().GetAssignablePermissions(bad)) << bad;
  }
}

TEST_P(ResourceAdminTest, DeleteTakesTheExactIdentifier) {
  // The typed text must match the stored identifier including letter case, so "Orders" does not
  // delete "orders". Both refusals are validation errors, unlike the refusal to delete the system
  // resource.
  for (auto [typed, error] :
       {std::pair{"", "Resource identifier is required."},
        std::pair{"Orders", "Resource identifier does not match the resource being deleted."}}) {
    auto refused = service().DeleteResource(orders_, typed, "admin");
    ASSERT_FALSE(refused) << typed;
    EXPECT_EQ(Refusal(refused.error()), error);
  }
  ASSERT_TRUE(service().DeleteResource(orders_, "orders", "admin"));
  EXPECT_FALSE(db().GetResourceById(orders_.Id).value().has_value());
  // Deleting the resource also takes its permissions' assignments with it, while those of
  // billing's "pay" stay at two.
  EXPECT_EQ(Links(read_.Id) + Links(write_.Id), 0);
  EXPECT_EQ(Links(pay_.Id), 2);
  EXPECT_THAT(Audit("deleted_resource"), HasSubstr("\"resourceIdentifier\":\"orders\""));
}

}  // namespace

QUILLORA_DB_TEST_SUITE(ResourceAdminTest);

}  // namespace quillora::core
