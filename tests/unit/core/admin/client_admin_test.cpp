// The console's client rules against a real database, on every engine.
#include "core/admin/client_admin.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/crypto.hpp"
#include "support/random_sources.hpp"
#include "unit/core/admin/admin_fixture.hpp"

namespace quillora::core {
namespace {

using ::testing::HasSubstr;

// Sixty characters, the length the service demands of a client secret.
const std::string kSecret(60, 'S');
// Every byte 54, which the secret alphabet maps to 'S': secrets come out as kSecret.
const testing::FunctionRandom kSecretSource([](void* out, std::size_t length) {
  std::memset(out, 54, length);
  return true;
});

// Adds the service under test to the seeded database. Its random source is fixed, so every client
// made through Create has the known secret kSecret.
class ClientAdminTest : public admin_test::AdminServiceTest {
 protected:
  // The two flags switch the authorization code flow on and client credentials off. On failure the
  // test is marked as failed and goes on with an empty client, whose Id matches nothing it saved.
  data::Client Create(const std::string& identifier, const std::string& description = "") {
    auto client =
        service().CreateClient({identifier, description, true, false}, settings_, "admin");
    EXPECT_TRUE(client) << identifier << ": " << client.error().Message();
    return client ? *client : data::Client{};
  }
  // Reads the client anew, so checks see the stored row and not the copy a test holds. The first
  // value() unwraps the query's result, the second the client, which must exist.
  data::Client Stored(data::Id id) { return db().GetClientById(id).value().value(); }

  void SetUp() override {
    AdminServiceTest::SetUp();
    // On a skipped engine the base has set no database, and db() would dereference a null pointer.
    if (!IsSkipped()) {
      service_.emplace(db(), kSecretSource);
    }
  }
  const ClientAdminService& service() { return *service_; }

  // Optional because the service needs the database, which is there only once SetUp has run.
  std::optional<ClientAdminService> service_;
};

// Refusals come in a fixed order: missing identifier, description length, identifier length,
// identifier format, identifier in use. The second part checks what a new client holds when the
// caller gives only a name and a description.
TEST_P(ClientAdminTest, CreateRefusesInOrderAndStoresTheDefaults) {
  // Must exist before the cases run, as the last one collides with it.
  Create("taken");
  struct Case {
    std::string identifier;
    std::string description;
    std::string error;
  };
  // The second case breaks two rules: the description has 101 characters and the identifier "a" is
  // below the minimum of 3. The description is reported, which fixes the order of the two checks.
  // The blanks-only identifier counts as missing because it is trimmed first.
  const Case cases[] = {
      {"  ", "", "Client identifier is required."},
      {"a", std::string(101, 'd'),
       "The description cannot exceed a maximum length of 100 characters."},
      {"a", "", "The identifier must be at least 3 characters long."},
      {"shop--x", "",
       "Invalid identifier format. It must start with a letter, can include letters, numbers, "
       "dashes, and underscores, but cannot end with a dash or underscore, or have two consecutive "
       "dashes or underscores."},
      {"taken", "", "The client identifier is already in use."},
  };
  for (const Case& c : cases) {
    auto created = service().CreateClient({c.identifier, c.description}, settings_, "admin");
    ASSERT_FALSE(created) << c.identifier;
    EXPECT_EQ(Refusal(created.error()), c.error) << c.identifier;
  }
  // The system client and "taken"; no refused request left a row.
  EXPECT_EQ(db().GetClients().value().size(), 2u);

  // 100 letters of two bytes each are 100 characters.
  std::string description;
  // 200 bytes in all, twice the limit if bytes were counted, so this fails unless the service
  // counts characters.
  for (int i = 0; i < 100; ++i) {
    description += "\xc3\xa9";
  }
  // The blanks around both values must be gone in the stored row. They also must not count towards
  // the limit, or the description would have 102 characters.
  data::Client shop = Create(" shop ", " " + description + " ");
  const data::Client stored = Stored(shop.Id);
  EXPECT_EQ(stored.ClientIdentifier, "shop");
  EXPECT_EQ(stored.Description, description);
  EXPECT_FALSE(stored.IsPublic);
  EXPECT_TRUE(stored.Enabled);
  EXPECT_FALSE(stored.ConsentRequired);
  EXPECT_TRUE(stored.AuthorizationCodeEnabled);
  EXPECT_FALSE(stored.ClientCredentialsEnabled);
  EXPECT_EQ(stored.DefaultAcrLevel, "urn:quillora:pwd:otp_ifpossible");
  EXPECT_EQ(stored.IncludeOpenIDConnectClaimsInAccessToken, "default");
  EXPECT_EQ(stored.TokenExpirationInSeconds, 0);
  EXPECT_EQ(stored.RefreshTokenOfflineIdleTimeoutInSeconds, 0);
  EXPECT_EQ(stored.RefreshTokenOfflineMaxLifetimeInSeconds, 0);
  EXPECT_NE(stored.ClientSecretEncrypted, kSecret);  // kept only encrypted
  // The stored form decrypts back to the secret with the key from the same settings.
  EXPECT_EQ(service().GetClientSecret(stored, settings_).value(), kSecret);
  EXPECT_THAT(Audit("created_client"), HasSubstr("\"clientIdentifier\":\"shop\""));
  EXPECT_THAT(Audit("created_client"), HasSubstr("\"loggedInUser\":\"admin\""));
}

// With no random bytes there is no secret, and a client must not be stored without one. The
// failure is a system error and not a refusal, because nothing the administrator typed is wrong.
TEST_P(ClientAdminTest, CreateFailsWithoutASecretWhenTheRandomSourceFails) {
  const testing::FunctionRandom failingSource([](void*, std::size_t) { return false; });
  const ClientAdminService failing(db(), failingSource);
  auto secret = failing.GenerateNewSecret();
  ASSERT_FALSE(secret);
  EXPECT_FALSE(secret.error().IsValidation());
  auto created = failing.CreateClient({"shop", ""}, settings_, "admin");
  ASSERT_FALSE(created);
  EXPECT_FALSE(created.error().IsValidation());
  // Only the system client from the fixture.
  EXPECT_EQ(db().GetClients().value().size(), 1u);

  // The real source gives 60 characters of the secret alphabet, different each time.
  const ClientAdminService real(db());
  const std::string a = real.GenerateNewSecret().value();
  EXPECT_EQ(a.size(), 60u);
  // Finding no character outside the list means that every one of the 60 belongs to the alphabet.
  EXPECT_EQ(
      a.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_."),
      std::string::npos);
  EXPECT_NE(a, real.GenerateNewSecret().value());
}

// The id arrives as text from the path. An empty text, letters, a negative number and trailing
// characters are each turned down before any lookup; only "99999" is well formed and reaches the
// database. None of them is a validation refusal, as no form field is at fault.
TEST_P(ClientAdminTest, PathIdsThatNameNoClientAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "clientId is required"},   {"abc", "invalid clientId: abc"},
      {"-1", "invalid clientId: -1"}, {"1x", "invalid clientId: 1x"},
      {"99999", "client not found"},
  };
  for (const Case& c : cases) {
    auto client = service().GetClient(c.text);
    ASSERT_FALSE(client) << c.text;
    EXPECT_FALSE(client.error().IsValidation());
    EXPECT_EQ(client.error().Message(), c.error);
  }
  EXPECT_EQ(service().GetClient(std::to_string(systemClient_.Id)).value().ClientIdentifier,
            "system-website");
}

// Each change is valid in itself, so that only the rule for system clients can refuse it: the
// token values keep idle 2 below maximum 3, for instance, and the deletion names the right
// identifier.
TEST_P(ClientAdminTest, TheSystemClientRefusesEveryChange) {
  const data::Client& sys = systemClient_;
  struct Case {
    const char* name;
    // Wrapped in a function so that the call happens inside the loop, where the result can be
    // checked under the case's name.
    std::function<Status()> change;
    const char* error;
  };
  const Case cases[] = {
      {"settings",
       [&] {
         return service().UpdateSettings(
             sys, {"system-website", "x", std::string(data::kAcrLevel1), false, true}, "admin");
       },
       "trying to edit a system level client"},
      {"tokens",
       [&] {
         // A named variable because UpdateTokens can write back into the form.
         ClientTokensForm form{"1", "2", "3", "on"};
         return service().UpdateTokens(sys, form, "admin");
       },
       "trying to edit a system level client"},
      {"authentication",
       [&] { return service().UpdateAuthentication(sys, "public", "", settings_, "admin"); },
       "trying to edit a system level client"},
      {"flows", [&] { return service().UpdateOAuth2Flows(sys, false, true, "admin"); },
       "trying to edit a system level client"},
      {"delete", [&] { return service().DeleteClient(sys, "system-website", "admin"); },
       "cannot delete system level client"},
  };
  for (const Case& c : cases) {
    auto changed = c.change();
    ASSERT_FALSE(changed) << c.name;
    EXPECT_FALSE(changed.error().IsValidation()) << c.name;
    EXPECT_EQ(changed.error().Message(), c.error) << c.name;
  }
  // The requests would have changed each of these fields: disabled the client, asked for consent,
  // made it public, set lifetimes and switched off the code flow. They must still hold the seeded
  // values.
  const data::Client stored = Stored(sys.Id);
  EXPECT_TRUE(stored.Enabled);
  EXPECT_FALSE(stored.ConsentRequired);
  EXPECT_FALSE(stored.IsPublic);
  EXPECT_EQ(stored.TokenExpirationInSeconds, 0);
  EXPECT_TRUE(stored.AuthorizationCodeEnabled);
  // Refused changes are not audited, and this test makes no client of its own that would add a
  // line.
  EXPECT_EQ(audit_->Lines().size(), 0u);
}

TEST_P(ClientAdminTest, Settings) {
  data::Client shop = Create("shop");
  Create("other");
  const std::string level3(data::kAcrLevel3);

  // A valid format and a known level, so only the clash with the second client is left to refuse.
  auto clash = service().UpdateSettings(shop, {"other", "", level3, true, false}, "admin");
  ASSERT_FALSE(clash);
  EXPECT_EQ(Refusal(clash.error()), "The client identifier is already in use.");
  // An empty identifier gets the length message here, while CreateClient reports it as required.
  auto format = service().UpdateSettings(shop, {"", "", level3, true, false}, "admin");
  ASSERT_FALSE(format);
  EXPECT_EQ(Refusal(format.error()), "The identifier must be at least 3 characters long.");
  auto unknownLevel =
      service().UpdateSettings(shop, {"shop", "", "urn:other", true, false}, "admin");
  ASSERT_FALSE(unknownLevel);
  // The level is not free text, so an unknown one is an error and not a refusal shown to the user.
  EXPECT_FALSE(unknownLevel.error().IsValidation());

  // Its own identifier is no clash; markup is stripped from the description.
  ASSERT_TRUE(
      service().UpdateSettings(shop, {"shop-2", " <b>Shop</b> ", level3, false, true}, "admin"));
  data::Client stored = Stored(shop.Id);
  EXPECT_EQ(stored.ClientIdentifier, "shop-2");
  EXPECT_EQ(stored.Description, "Shop");
  EXPECT_FALSE(stored.Enabled);
  EXPECT_TRUE(stored.ConsentRequired);
  EXPECT_EQ(stored.DefaultAcrLevel, level3);
  EXPECT_THAT(Audit("updated_client_settings"),
              HasSubstr("\"clientId\":" + std::to_string(shop.Id)));

  // Without the code flow the level is neither read nor changed.
  ASSERT_TRUE(service().UpdateOAuth2Flows(stored, false, false, "admin"));
  // Read again so that the next call gets a client whose code flow is off.
  stored = Stored(shop.Id);
  // Such a level fails while the flow is on, as "urn:other" did above. Here the update succeeds
  // and leaves the level as it was.
  ASSERT_TRUE(
      service().UpdateSettings(stored, {"shop-2", "", "not a level", true, false}, "admin"));
  EXPECT_EQ(Stored(shop.Id).DefaultAcrLevel, level3);
}

// UpdateTokens checks the expiration, then the idle timeout, then the maximum lifetime, and last
// how the two timeouts compare. It stops at the first refusal and may correct that one field of
// the form.
TEST_P(ClientAdminTest, TokensRefuseInOrderAndShowTheStoredValueForAnInvalidOne) {
  data::Client shop = Create("shop");
  // Three different stored values, so that a field filled from the wrong one would show.
  shop.TokenExpirationInSeconds = 300;
  shop.RefreshTokenOfflineIdleTimeoutInSeconds = 400;
  shop.RefreshTokenOfflineMaxLifetimeInSeconds = 500;
  ASSERT_TRUE(db().UpdateClientTokens(shop));
  struct Case {
    ClientTokensForm form;
    std::string error;
    ClientTokensForm shown;
  };
  // Text that is no whole number is replaced by the stored value, as "x" becomes "300"; the fields
  // after it stay as typed. A number that is merely too large stays, so "160000001" is shown
  // again. Twenty digits count as unreadable and not as too large. In the last case 3600 is above
  // a maximum of 0, which shows that 0 gets no exemption from the comparison.
  const Case cases[] = {
      {{"x", "y", "z", "on"},
       "Invalid value for token expiration in seconds.",
       {"300", "y", "z", "on"}},
      {{"1.5", "0", "0", "on"},
       "Invalid value for token expiration in seconds.",
       {"300", "0", "0", "on"}},
      {{"160000001", "y", "z", "on"},
       "Token expiration in seconds cannot be greater than 160000000.",
       {"160000001", "y", "z", "on"}},
      {{"0", "", "0", "on"},
       "Invalid value for refresh token offline - idle timeout in seconds.",
       {"0", "400", "0", "on"}},
      {{"0", "160000001", "0", "on"},
       "Refresh token offline - idle timeout in seconds cannot be greater than 160000000.",
       {"0", "160000001", "0", "on"}},
      {{"0", "0", "99999999999999999999", "on"},
       "Invalid value for refresh token offline - max lifetime in seconds.",
       {"0", "0", "500", "on"}},
      {{"0", "0", "160000001", "on"},
       "Refresh token offline - max lifetime in seconds cannot be greater than 160000000.",
       {"0", "0", "160000001", "on"}},
      {{"0", "3600", "0", "on"},
       "Refresh token offline - idle timeout cannot be greater than max lifetime.",
       {"0", "3600", "0", "on"}},
  };
  for (const Case& c : cases) {
    // A copy, since the call may change the form and the case is constant.
    ClientTokensForm form = c.form;
    auto saved = service().UpdateTokens(shop, form, "admin");
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(Refusal(saved.error()), c.error);
    EXPECT_EQ(form.TokenExpirationInSeconds, c.shown.TokenExpirationInSeconds) << c.error;
    EXPECT_EQ(form.RefreshTokenOfflineIdleTimeoutInSeconds,
              c.shown.RefreshTokenOfflineIdleTimeoutInSeconds)
        << c.error;
    EXPECT_EQ(form.RefreshTokenOfflineMaxLifetimeInSeconds,
              c.shown.RefreshTokenOfflineMaxLifetimeInSeconds)
        << c.error;
  }
  // The numbers are valid, so only the three-state setting can fail. The stored 300 must survive,
  // which shows that nothing is saved before that check.
  ClientTokensForm unknown{"0", "0", "0", "maybe"};
  auto threeState = service().UpdateTokens(shop, unknown, "admin");
  ASSERT_FALSE(threeState);
  EXPECT_EQ(threeState.error().Message(), "invalid three state setting maybe");
  EXPECT_EQ(Stored(shop.Id).TokenExpirationInSeconds, 300);

  ClientTokensForm zeros{"0", "0", "0", "off"};
  ASSERT_TRUE(service().UpdateTokens(shop, zeros, "admin"));
  EXPECT_EQ(Stored(shop.Id).IncludeOpenIDConnectClaimsInAccessToken, "off");
  // Negative numbers pass (issuance treats them as 0).
  ClientTokensForm negative{"-5", "+10", "20", "default"};
  ASSERT_TRUE(service().UpdateTokens(shop, negative, "admin"));
  const data::Client stored = Stored(shop.Id);
  EXPECT_EQ(stored.TokenExpirationInSeconds, -5);
  EXPECT_EQ(stored.RefreshTokenOfflineIdleTimeoutInSeconds, 10);
  EXPECT_EQ(stored.RefreshTokenOfflineMaxLifetimeInSeconds, 20);
  EXPECT_EQ(stored.IncludeOpenIDConnectClaimsInAccessToken, "default");
  EXPECT_NE(Audit("updated_client_tokens"), "");
}

TEST_P(ClientAdminTest, AuthenticationAndFlows) {
  data::Client shop = Create("shop");
  // Client credentials are switched on first, so that the later step to a public client has
  // something to take away.
  ASSERT_TRUE(service().UpdateOAuth2Flows(shop, true, true, "admin"));
  EXPECT_NE(Audit("updated_client_oauth2_flows"), "");

  // Only "public" and "confidential" are known. Any other word is an error even when the secret
  // itself is well formed.
  auto bad = service().UpdateAuthentication(shop, "secret", kSecret, settings_, "admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid value for publicConfidential");
  EXPECT_FALSE(bad.error().IsValidation());

  // Public: no secret, no client credentials, and the flows page cannot turn them back on.
  ASSERT_TRUE(service().UpdateAuthentication(Stored(shop.Id), "public", "", settings_, "admin"));
  data::Client stored = Stored(shop.Id);
  EXPECT_TRUE(stored.IsPublic);
  EXPECT_EQ(stored.ClientSecretEncrypted, "");
  EXPECT_FALSE(stored.ClientCredentialsEnabled);
  // A public client has no secret, and asking for it gives an empty string, not an error.
  EXPECT_EQ(service().GetClientSecret(stored, settings_).value(), "");
  // The call succeeds although it asks for client credentials; the flag is simply left off, so
  // callers cannot tell from the status alone.
  ASSERT_TRUE(service().UpdateOAuth2Flows(stored, true, true, "admin"));
  EXPECT_FALSE(Stored(shop.Id).ClientCredentialsEnabled);
  EXPECT_NE(Audit("updated_client_authentication"), "");

  // Back to confidential takes a 60-character secret.
  for (const std::string& secret : {std::string(), std::string(59, 'x'), std::string(61, 'x')}) {
    auto refused =
        service().UpdateAuthentication(stored, "confidential", secret, settings_, "admin");
    ASSERT_FALSE(refused) << secret.size();
    EXPECT_EQ(Refusal(refused.error()), "Invalid client secret. Please generate a new one.");
  }
  const std::string fresh(60, 'F');
  ASSERT_TRUE(service().UpdateAuthentication(stored, "confidential", fresh, settings_, "admin"));
  stored = Stored(shop.Id);
  EXPECT_FALSE(stored.IsPublic);
  // The secret given by the caller is the one stored; the service does not replace it with a
  // generated one.
  EXPECT_EQ(service().GetClientSecret(stored, settings_).value(), fresh);

  // A secret that does not decrypt with the settings' key is an error.
  data::Settings otherKey = settings_;
  otherKey.AESEncryptionKey = std::string(32, 'o');
  EXPECT_FALSE(service().GetClientSecret(stored, otherKey));
}

// The typed identifier is compared as it stands: "Shop" fails on case and "shop " on the blank,
// although CreateClient would have trimmed it. This makes the confirmation deliberate.
TEST_P(ClientAdminTest, DeleteTakesTheExactIdentifierAndRemovesTheDependants) {
  data::Client shop = Create("shop");
  // A dependent row, to show that deleting the client takes it along.
  data::RedirectURI uri;
  uri.URI = "https://shop.example/cb";
  uri.ClientId = shop.Id;
  ASSERT_TRUE(db().SaveRedirectURI(uri));

  for (auto [typed, error] :
       {std::pair{"", "Client identifier is required."},
        std::pair{"Shop", "Client identifier does not match the client being deleted."},
        std::pair{"shop ", "Client identifier does not match the client being deleted."}}) {
    auto refused = service().DeleteClient(shop, typed, "admin");
    ASSERT_FALSE(refused) << typed;
    EXPECT_EQ(Refusal(refused.error()), error);
  }
  ASSERT_TRUE(service().DeleteClient(shop, "shop", "admin"));
  // The lookup itself succeeds and finds nothing; a missing client is no error at this level.
  EXPECT_FALSE(db().GetClientById(shop.Id).value().has_value());
  EXPECT_EQ(CountWhere("redirect_uris", "client_id = :id", shop.Id), 0);
  EXPECT_THAT(Audit("deleted_client"), HasSubstr("\"clientIdentifier\":\"shop\""));
}

// The request lists the complete set wanted. An id of 0 adds a URI, a known id keeps its entry,
// and a stored entry that is not listed is deleted. The ids run parallel to the URIs.
TEST_P(ClientAdminTest, SaveRedirectURIsKeepsListedInsertsNewAndDeletesMissing) {
  const data::Client shop = Create("shop");
  const data::Client other = Create("other");
  // The two lists go in as raw JSON, so callers must quote the URIs themselves.
  const auto body = [](data::Id clientId, const std::string& uris, const std::string& ids) {
    return "{\"clientId\":" + std::to_string(clientId) + ",\"redirectURIs\":[" + uris +
           "],\"ids\":[" + ids + "]}";
  };
  // Sorted, so the comparisons do not depend on the order in which the database returns the
  // entries.
  const auto uris = [&](data::Id id) {
    std::vector<std::string> out;
    for (const data::RedirectURI& r : Stored(id).RedirectURIs) {
      out.push_back(r.URI);
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  auto first = service().SaveRedirectURIs(
      shop, body(shop.Id, R"(" https://a.example/cb ","com.example.app:/cb")", "0,0"), "admin");
  // Two levels of result: the outer one fails on errors, while Success is false when the service
  // refuses a URI with a message for the user.
  ASSERT_TRUE(first && first->Success) << (first ? first->Error : first.error().Message());
  EXPECT_EQ(uris(shop.Id),
            (std::vector<std::string>{"com.example.app:/cb", "https://a.example/cb"}));
  EXPECT_THAT(Audit("updated_redirect_uris"), HasSubstr("\"loggedInUser\":\"admin\""));

  data::Client stored = Stored(shop.Id);
  // Whichever entry comes first. Its URI is taken from the same element below, so id and text
  // belong together.
  const data::Id keep = stored.RedirectURIs[0].Id;
  auto otherSaved = service().SaveRedirectURIs(
      other, body(other.Id, R"("http://127.0.0.1:9000/cb")", "0"), "admin");
  ASSERT_TRUE(otherSaved && otherSaved->Success);
  // An id that exists but belongs to the other client; listing it under the first one must fail.
  const data::Id foreign = Stored(other.Id).RedirectURIs[0].Id;

  // Refusals change nothing: a bad scheme, another client's id, a body naming another client,
  // fewer ids than URIs.
  const std::string keptURI = stored.RedirectURIs[0].URI;
  // The list leaves out the second stored entry, so a request applied in part would have deleted
  // it. The count of two further down shows that it was not.
  auto refused = service().SaveRedirectURIs(
      stored,
      body(shop.Id, "\"" + keptURI + "\",\"javascript:alert(1)\"", std::to_string(keep) + ",0"),
      "admin");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->Error, "The redirect URI scheme javascript is not allowed.");
  // Unlike the bad scheme, these fail as errors: the body contradicts itself or the client, or
  // cannot be read. The last two give the client id as text and stop in the middle of the JSON.
  for (const std::string& bad :
       {body(shop.Id, R"("https://x.example/cb")", std::to_string(foreign)),
        body(other.Id, R"("https://x.example/cb")", "0"),
        body(shop.Id, R"("https://x.example/cb","https://y.example/cb")", "0"),
        std::string(R"({"clientId":"1"})"), std::string("[")}) {
    EXPECT_FALSE(service().SaveRedirectURIs(stored, bad, "admin")) << bad;
  }
  EXPECT_EQ(uris(shop.Id).size(), 2u);
  EXPECT_EQ(uris(other.Id), (std::vector<std::string>{"http://127.0.0.1:9000/cb"}));

  // Keeping one entry and adding one deletes the entry left out.
  auto second = service().SaveRedirectURIs(
      stored,
      body(shop.Id, "\"" + keptURI + R"(","https://b.example/cb")", std::to_string(keep) + ",0"),
      "admin");
  ASSERT_TRUE(second && second->Success);
  // Sorted like the stored list, because the kept entry may be either of the first two.
  std::vector<std::string> expected{keptURI, "https://b.example/cb"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uris(shop.Id), expected);
}

// Origins are saved by the same listing rule as redirect URIs, with ids of 0 for new ones. The
// value is trimmed and put in lower case before it is stored.
TEST_P(ClientAdminTest, SaveWebOriginsStoresLowerCaseAndRefusesWhatIsNotAnOrigin) {
  const data::Client spa = Create("spa");
  const auto origins = [&] {
    std::vector<std::string> out;
    for (const data::WebOrigin& o : Stored(spa.Id).WebOrigins) {
      out.push_back(o.Origin);
    }
    return out;
  };
  // Ends inside the open array, so each call adds its origins, closes the array and gives the ids.
  const std::string prefix = "{\"clientId\":" + std::to_string(spa.Id) + ",\"webOrigins\":[";
  // The first origin is fine and only the second has a path, yet neither may be stored: one
  // refusal stops the whole request.
  auto refused = service().SaveWebOrigins(
      spa, prefix + "\"https://ok.example\",\"https://spa.example/app\"],\"ids\":[0,0]}", "admin");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Success);
  EXPECT_THAT(refused->Error, HasSubstr("only the scheme, host and port"));
  EXPECT_TRUE(origins().empty());

  auto saved = service().SaveWebOrigins(
      spa, prefix + "\" HTTPS://SPA.Example:8443 \"],\"ids\":[0]}", "admin");
  ASSERT_TRUE(saved && saved->Success);
  // The blanks are gone, scheme and host are in lower case, and the port is kept.
  EXPECT_EQ(origins(), (std::vector<std::string>{"https://spa.example:8443"}));
  EXPECT_THAT(Audit("updated_web_origins"), HasSubstr("\"loggedInUser\":\"admin\""));

  // The client's only origin, so this id plus 100 is sure to be none of its own.
  const data::Id id = Stored(spa.Id).WebOrigins[0].Id;
  auto unknown = service().SaveWebOrigins(
      Stored(spa.Id), prefix + "\"https://x.example\"],\"ids\":[" + std::to_string(id + 100) + "]}",
      "admin");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(
      unknown.error().Message(),
      HasSubstr("web origin with Id " + std::to_string(id + 100) + " not found in client spa"));
  // Two empty lists are a valid request and delete everything.
  auto emptied = service().SaveWebOrigins(Stored(spa.Id), prefix + "],\"ids\":[]}", "admin");
  ASSERT_TRUE(emptied && emptied->Success);
  EXPECT_TRUE(origins().empty());
}

// The body names the full set of permission ids, and saving makes the client hold that set and no
// other, by adding and removing as needed.
TEST_P(ClientAdminTest, SaveClientPermissionsHoldsExactlyTheListedSet) {
  const data::Client worker = Create("worker");
  data::Resource api;
  api.ResourceIdentifier = "orders";
  ASSERT_TRUE(db().SaveResource(api));
  std::vector<data::Id> ids;
  for (const char* identifier : {"read", "write"}) {
    data::Permission p;
    p.PermissionIdentifier = identifier;
    p.ResourceId = api.Id;
    ASSERT_TRUE(db().SavePermission(p));
    // Saving fills in the Id. The ids are collected in creation order and later compared with a
    // sorted list, so they have to be ascending.
    ids.push_back(p.Id);
  }
  const auto body = [&](data::Id clientId, const std::string& list) {
    return "{\"clientId\":" + std::to_string(clientId) + ",\"assignedPermissionsIds\":[" + list +
           "]}";
  };
  const auto held = [&] {
    std::vector<data::Id> out;
    for (const data::Permission& p : Stored(worker.Id).Permissions) {
      out.push_back(p.Id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string both = std::to_string(ids[0]) + "," + std::to_string(ids[1]);
  ASSERT_TRUE(service().SaveClientPermissions(worker, body(worker.Id, both), "admin"));
  EXPECT_EQ(held(), ids);
  EXPECT_THAT(Audit("updated_client_permissions"), HasSubstr("\"loggedInUser\":\"admin\""));

  // An unknown permission or another client's id in the body changes nothing.
  auto unknown = service().SaveClientPermissions(
      Stored(worker.Id), body(worker.Id, std::to_string(ids[0]) + ",999999"), "admin");
  // The request names "read" but not "write" next to the unknown id. Had it been applied before
  // the check, "write" would be gone.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "permission not found");
  // The empty list would remove everything if the client id in the body were not compared with the
  // client given.
  EXPECT_FALSE(
      service().SaveClientPermissions(Stored(worker.Id), body(worker.Id + 1, ""), "admin"));
  EXPECT_EQ(held(), ids);

  ASSERT_TRUE(service().SaveClientPermissions(Stored(worker.Id),
                                              body(worker.Id, std::to_string(ids[1])), "admin"));
  // Listing only the second id drops the first and keeps the second.
  EXPECT_EQ(held(), (std::vector<data::Id>{ids[1]}));
  ASSERT_TRUE(service().SaveClientPermissions(Stored(worker.Id), body(worker.Id, ""), "admin"));
  EXPECT_TRUE(held().empty());
}

QUILLORA_DB_TEST_SUITE(ClientAdminTest);

}  // namespace

}  // namespace quillora::core
