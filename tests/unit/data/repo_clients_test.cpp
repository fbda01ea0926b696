/*
 * Runs the repository's client operations and checks the outcome twice over, through the objects
 * they return and through raw row counts in the tables. The tests are parameterised, so one set of
 * expectations has to hold for each database the suite is instantiated with. Each test opens a
 * migrated database first, then builds rows whose generated ids feed the later calls, and only
 * then exercises lookup, deletion or linking. Wherever a filter could be forgotten, a second
 * client with rows of its own is present to expose it.
 */
#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ClientsTest : public RowsTest {};

// Keeps the loaded order, so a comparison with ElementsAre checks the sequence as well as the
// content.
std::vector<std::string> Uris(const Client& c) {
  std::vector<std::string> out;
  for (const auto& u : c.RedirectURIs) {
    out.push_back(u.URI);
  }
  return out;
}

TEST_P(ClientsTest, LookupsLoadUrisOriginsAndPermissionsWithResources) {
  Database& db = MigratedTraced();
  Resource orders = MakeResource("orders");
  Resource billing = MakeResource("billing");
  Permission read = MakePermission(orders, "read");
  Permission pay = MakePermission(billing, "pay");
  Permission other = MakePermission(orders, "other");
  // Has a URI, an origin and a permission of its own: a relation query that forgot to filter by
  // client would bring them into shop's result.
  Client neighbour = MakeClient("neighbour", {"https://n.example/cb"}, {"https://n.example"});
  // The URIs are saved with b before a, so the order expected below is that of saving and not the
  // alphabet.
  Client shop = MakeClient("shop", {"https://shop.example/b", "https://shop.example/a"},
                           {"https://shop.example"});
  // The links are made in the opposite order to the permissions: pay is linked first, yet read is
  // expected first below, because it was created first.
  ASSERT_TRUE(db.AddClientPermission(shop.Id, pay.Id));
  ASSERT_TRUE(db.AddClientPermission(shop.Id, read.Id));
  ASSERT_TRUE(db.AddClientPermission(neighbour.Id, other.Id));

  Result<std::optional<Client>> byIdentifier;
  // Only the lookup runs inside the lambda, so no setup statement is counted. The result goes to
  // an outer variable and the very call that was counted is checked afterwards.
  const int statements =
      StatementsIn([&] { byIdentifier = db.GetClientByClientIdentifier("shop"); });
  // The client, its redirect URIs, web origins, permissions and their resources.
  EXPECT_EQ(statements, 5);
  auto byId = db.GetClientById(shop.Id);
  for (auto* found : {&byIdentifier, &byId}) {
    // The pointer leads to a Result and that to an optional. The message asks for error() only
    // when the Result itself failed; a row that was not found is reported as absent.
    ASSERT_TRUE(*found && **found) << (*found ? "absent" : found->error().Message());
    const Client& c = ***found;
    EXPECT_EQ(c.Id, shop.Id);
    EXPECT_THAT(Uris(c), ElementsAre("https://shop.example/b", "https://shop.example/a"));
    ASSERT_EQ(c.WebOrigins.size(), 1u);
    EXPECT_EQ(c.WebOrigins[0].Origin, "https://shop.example");
    ASSERT_EQ(c.Permissions.size(), 2u);
    EXPECT_EQ(c.Permissions[0].PermissionIdentifier, "read");
    EXPECT_EQ(c.Permissions[0].Resource.ResourceIdentifier, "orders");
    EXPECT_EQ(c.Permissions[1].PermissionIdentifier, "pay");
    EXPECT_EQ(c.Permissions[1].Resource.ResourceIdentifier, "billing");
  }

  auto missing = db.GetClientByClientIdentifier("nobody");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());
  // Ids are handed out in small steps here, so adding 100 gives one that no client has. The lookup
  // must then succeed with an empty optional.
  auto missingId = db.GetClientById(shop.Id + 100);
  ASSERT_TRUE(missingId);
  EXPECT_FALSE(missingId->has_value());

  auto all = db.GetClients();
  ASSERT_TRUE(all);
  EXPECT_EQ(IdsOf(*all), (std::vector<Id>{neighbour.Id, shop.Id}));
  EXPECT_TRUE((*all)[1].RedirectURIs.empty());  // lists load no relations
}

TEST_P(ClientsTest, DeleteClientRemovesEveryDependantAndNothingElse) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");
  User alice = MakeUser("alice");
  Client shop = MakeClient("shop", {"https://shop.example/cb"}, {"https://shop.example"});
  Client other = MakeClient("other", {"https://other.example/cb"}, {"https://other.example"});
  // Both clients get the same set of dependants, so after the deletion the same query must give 0
  // for one and 1 for the other. The identifier in each hash and jti keeps the values distinct
  // between them.
  for (const Client* c : {&shop, &other}) {
    ASSERT_TRUE(db.AddClientPermission(c->Id, read.Id));
    MakeConsent(alice, *c);
    Code code = MakeCode(*c, alice, "hash-" + c->ClientIdentifier);
    MakeRefreshToken(code, "jti-1-" + c->ClientIdentifier);
    MakeRefreshToken(code, "jti-2-" + c->ClientIdentifier);
  }
  // Gives shop two codes, so a deletion that handled just one of them would leave a row behind.
  MakeCode(shop, alice, "second-code-of-shop");
  UserSession session = MakeUserSession(alice, "sid", {shop.Id, other.Id});

  ASSERT_TRUE(db.DeleteClient(shop.Id)) << "foreign keys are enforced on MySQL";
  for (const char* table :
       {"codes", "web_origins", "redirect_uris", "user_session_clients", "user_consents"}) {
    EXPECT_EQ(CountWhere(table, "client_id = :id", shop.Id), 0) << table;
    EXPECT_EQ(CountWhere(table, "client_id = :id", other.Id), 1) << table;
  }
  EXPECT_EQ(CountWhere("clients_permissions", "client_id = :id", shop.Id), 0);
  EXPECT_EQ(CountWhere("clients", "id = :id", shop.Id), 0);
  // Refresh tokens belong to a code and not directly to a client, so they are counted in total:
  // two for each client make four, less shop's two.
  EXPECT_EQ(Count(db, "refresh_tokens"), 2);  // the other client's
  // The session stays, the permission too; only the links to the client go.
  EXPECT_EQ(CountWhere("user_sessions", "id = :id", session.Id), 1);
  EXPECT_EQ(Count(db, "permissions"), 1);
  EXPECT_EQ(Count(db, "clients"), 1);

  ASSERT_TRUE(db.DeleteClient(shop.Id));  // gone already: not an error
}

TEST_P(ClientsTest, FailedDeleteClientLeavesEverything) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");
  User alice = MakeUser("alice");
  Client shop = MakeClient("shop", {"https://shop.example/cb"}, {"https://shop.example"});
  ASSERT_TRUE(db.AddClientPermission(shop.Id, read.Id));
  MakeConsent(alice, shop);
  MakeRefreshToken(MakeCode(shop, alice, "hash"), "jti");
  MakeUserSession(alice, "sid", {shop.Id});
  // Every table checked below holds exactly one row at this point. Whatever was deleted before the
  // block on clients strikes has to come back with the rollback, or its count drops to 0.
  BlockDeletesOn("clients");

  auto failed = db.DeleteClient(shop.Id);
  ASSERT_FALSE(failed);
  // The message must carry both the operation that failed and the database's own reason.
  EXPECT_THAT(failed.error().Message(), StartsWith("unable to delete client from database: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("blocked"));
  for (const char* table : {"clients", "refresh_tokens", "codes", "web_origins", "redirect_uris",
                            "user_session_clients", "user_consents", "clients_permissions"}) {
    EXPECT_EQ(Count(db, table), 1) << table;
  }
}

TEST_P(ClientsTest, ClientPermissionLinks) {
  Database& db = Migrated();
  Resource orders = MakeResource("orders");
  Permission read = MakePermission(orders, "read");
  Client shop = MakeClient("shop");

  ASSERT_TRUE(db.AddClientPermission(shop.Id, read.Id));
  // Linking the same pair again succeeds and leaves the single row as it is.
  ASSERT_TRUE(db.AddClientPermission(shop.Id, read.Id));
  EXPECT_EQ(Count(db, "clients_permissions"), 1);

  struct Case {
    const char* name;
    Id client;
    Id permission;
    const char* error;
  };
  // Each case breaks one id and keeps the other valid, so the prefix shows which of the two
  // lookups failed. Adding and removing must report the same error.
  const Case cases[] = {
      {"absent client", shop.Id + 100, read.Id, "unable to fetch client from database"},
      {"absent permission", shop.Id, read.Id + 100, "unable to fetch permission from database"},
  };
  for (const Case& c : cases) {
    auto add = db.AddClientPermission(c.client, c.permission);
    ASSERT_FALSE(add) << c.name;
    EXPECT_THAT(add.error().Message(), StartsWith(c.error)) << c.name;
    auto remove = db.DeleteClientPermission(c.client, c.permission);
    ASSERT_FALSE(remove) << c.name;
    EXPECT_THAT(remove.error().Message(), StartsWith(c.error)) << c.name;
  }
  EXPECT_EQ(Count(db, "clients_permissions"), 1);

  ASSERT_TRUE(db.DeleteClientPermission(shop.Id, read.Id));
  ASSERT_TRUE(db.DeleteClientPermission(shop.Id, read.Id));  // no link left: not an error
  EXPECT_EQ(Count(db, "clients_permissions"), 0);
  EXPECT_EQ(Count(db, "permissions"), 1);
  EXPECT_EQ(Count(db, "clients"), 1);
}

TEST_P(ClientsTest, RedirectUrisAndWebOrigins) {
  Database& db = Migrated();
  Client a = MakeClient("a");
  Client b = MakeClient("b");
  RedirectURI uri;
  uri.URI = "https://a.example/cb";
  uri.ClientId = a.Id;
  ASSERT_TRUE(db.SaveRedirectURI(uri));
  // Saving writes the generated id back into the object passed in; 0 marks a row that was not
  // saved.
  EXPECT_NE(uri.Id, 0u);
  std::vector<WebOrigin> origins;
  // The clients alternate, giving b0, a1 and b2, so a listing grouped by client would not match
  // the order of saving.
  for (const Client* c : {&b, &a, &b}) {
    WebOrigin o;
    o.Origin = "https://" + c->ClientIdentifier + std::to_string(origins.size()) + ".example";
    o.ClientId = c->Id;
    ASSERT_TRUE(db.SaveWebOrigin(o));
    origins.push_back(o);
  }
  auto all = db.GetAllWebOrigins();
  ASSERT_TRUE(all);
  EXPECT_EQ(IdsOf(*all), IdsOf(origins));
  EXPECT_EQ((*all)[1].Origin, "https://a1.example");
  EXPECT_EQ((*all)[1].ClientId, a.Id);

  ASSERT_TRUE(db.DeleteWebOrigin(origins[1].Id));
  // Deleting a row that is already gone counts as success, so callers can repeat a deletion.
  ASSERT_TRUE(db.DeleteWebOrigin(origins[1].Id));
  ASSERT_TRUE(db.DeleteRedirectURI(uri.Id));
  ASSERT_TRUE(db.DeleteRedirectURI(uri.Id));
  EXPECT_EQ(Count(db, "web_origins"), 2);
  EXPECT_EQ(Count(db, "redirect_uris"), 0);
}

QUILLORA_DB_TEST_SUITE(ClientsTest);

}  // namespace
}  // namespace quillora::data::testing
