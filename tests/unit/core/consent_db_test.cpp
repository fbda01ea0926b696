// The consent step's services against a real database, on every engine.
#include <chrono>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/consent/code_issuer.hpp"
#include "core/consent/consent_scopes.hpp"
#include "core/consent/consent_service.hpp"
#include "core/consent/permission_checker.hpp"
#include "data/connection.hpp"
#include "data/tables.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::LogCapture;
using namespace std::chrono_literals;

// Whole milliseconds: the finest the database keeps.
const TimePoint kNow = TimePoint(1'700'000'000'123ms);

// Seeds the grants from which the expected results follow: ana holds orders:read directly and
// billing:view through the group accountants, orders:write exists but nobody holds it, and bob
// holds nothing.
class ConsentDbTest : public data::testing::MigratedDbTest {
 protected:
  void SetUpDatabase() override {
    db().SetClock(clock_);

    // The resource is saved first because the permission stores its id. The next line reuses that
    // id, so read and write belong to one resource.
    ordersRead_ = AddPermission(AddResource("orders"), "read");
    ordersWrite_ = AddPermission(ordersRead_.ResourceId, "write");
    billingView_ = AddPermission(AddResource("billing"), "view");

    ana_ = AddUser("ana");
    bob_ = AddUser("bob");
    ASSERT_TRUE(db().AddUserPermission(ana_, ordersRead_.Id));
    data::Group accountants;
    accountants.GroupIdentifier = "accountants";
    ASSERT_TRUE(db().SaveGroup(accountants));
    ASSERT_TRUE(db().AddGroupPermission(accountants.Id, billingView_.Id));
    // AddUser returned only the id, but AddUserToGroup takes a whole user, so ana is loaded again.
    // The first value() opens the query result, the second the optional row; either throws if
    // there is nothing in it.
    data::User ana = db().GetUserById(ana_).value().value();
    ASSERT_TRUE(db().AddUserToGroup(ana, accountants));
  }

  data::Id AddResource(const std::string& identifier) {
    data::Resource resource;
    resource.ResourceIdentifier = identifier;
    EXPECT_TRUE(db().SaveResource(resource));
    return resource.Id;
  }

  // Returns the saved object and not just its id, since the setup also needs its ResourceId.
  data::Permission AddPermission(data::Id resourceId, const std::string& identifier) {
    data::Permission permission;
    permission.PermissionIdentifier = identifier;
    permission.ResourceId = resourceId;
    EXPECT_TRUE(db().SavePermission(permission));
    return permission;
  }

  data::Id AddUser(const std::string& name) {
    data::User user;
    user.Enabled = true;
    user.Subject = name + "-subject";
    user.Username = name;
    user.Email = name + "@example.com";
    EXPECT_TRUE(db().SaveUser(user));
    return user.Id;
  }

  data::Client AddClient(const std::string& identifier, bool consentRequired) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = true;
    client.AuthorizationCodeEnabled = true;
    client.ConsentRequired = consentRequired;
    client.DefaultAcrLevel = std::string(data::kAcrLevel1);
    EXPECT_TRUE(db().SaveClient(client));
    return client;
  }

  data::User Loaded(data::Id id) { return db().GetUserById(id).value().value(); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  data::Permission ordersRead_, ordersWrite_, billingView_;
  data::Id ana_ = 0, bob_ = 0;
};

// An unknown permission, resource or user gives a plain false and not an error, so callers can
// treat it like a missing grant. The billing:read case shows that the resource counts too: ana
// holds read, but under orders.
TEST_P(ConsentDbTest, UserHoldsAPermissionDirectlyOrThroughAGroup) {
  const PermissionChecker checker(db());
  struct Case {
    data::Id user;
    const char* scope;
    bool held;
  };
  const Case cases[] = {
      {ana_, "orders:read", true},     // direct
      {ana_, "billing:view", true},    // through the group
      {ana_, "orders:write", false},   // neither
      {ana_, "billing:read", false},   // a held permission, named under another resource
      {ana_, "orders:delete", false},  // no such permission
      {ana_, "shipping:read", false},  // no such resource
      {bob_, "orders:read", false},    // another user
      {9999, "orders:read", false},    // no such user
  };
  for (const Case& c : cases) {
    auto held = checker.UserHasScopePermission(c.user, c.scope);
    ASSERT_TRUE(held) << c.scope << ": " << held.error().Message();
    EXPECT_EQ(*held, c.held) << c.user << " " << c.scope;
  }
  // A scope must have exactly two parts: none and two colons both fail, and the message repeats
  // the scope as it was given.
  for (const char* bad : {"orders", "orders:read:all"}) {
    auto held = checker.UserHasScopePermission(ana_, bad);
    ASSERT_FALSE(held) << bad;
    EXPECT_EQ(held.error().Message(),
              std::string("invalid scope format: ") + bad +
                  ". expected format: resource_identifier:permission_identifier");
  }
}

// The kept scopes openid, profile and offline_access have no colon, yet the equally colonless
// "bad" is an error. Standard scopes therefore have to be recognised by name before the format
// check, or each ordinary request would fail.
TEST_P(ConsentDbTest, FilteringDropsOnlyThePermissionScopesTheUserLacks) {
  const PermissionChecker checker(db());
  const std::string requested =
      "openid orders:write profile orders:read billing:view offline_access shipping:read";
  // Only orders:write, which is not granted, and shipping:read, whose resource does not exist, are
  // removed. The rest keep their requested order.
  EXPECT_EQ(filterOutScopesWhereUserIsNotAuthorized(requested, Loaded(ana_), checker).value(),
            "openid profile orders:read billing:view offline_access");
  EXPECT_EQ(filterOutScopesWhereUserIsNotAuthorized(requested, Loaded(bob_), checker).value(),
            "openid profile offline_access");
  // Losing the last scope is a success with an empty string, so a caller has to check for that
  // result itself.
  EXPECT_EQ(filterOutScopesWhereUserIsNotAuthorized("orders:read", Loaded(bob_), checker).value(),
            "");

  // One malformed scope fails the whole call; the valid openid is not returned as a partial
  // result.
  auto bad = filterOutScopesWhereUserIsNotAuthorized("openid bad", Loaded(ana_), checker);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid scope format: bad");
}

// Offline access asks whatever the client's setting and the stored consent say. Otherwise a prompt
// needs both a client that requires consent and at least one scope that is not stored yet; then it
// lists the consented scopes as well, marked as such.
TEST_P(ConsentDbTest, AsksWhenConsentIsRequiredAndNewOrForOfflineAccess) {
  const ConsentService service(db(), *clock_);
  const data::Client optional = AddClient("no-consent", false);
  const data::Client required = AddClient("consent", true);
  // A failed ASSERT inside the lambda leaves only the lambda, so the case would carry on to its
  // prompt check.
  const auto store = [&](const data::Client& client, const std::string& scope) {
    ASSERT_TRUE(service.SaveConsent(ana_, client.Id, scope));
  };

  struct Case {
    const char* what;
    // A reference to one of the two clients above, which live as long as the table does.
    const data::Client& client;
    const char* stored;  // nullptr: no consent row
    const char* scope;
    bool asks;
    // One flag for each expected row, in the order of the scope string. Its size doubles as the
    // expected number of rows, and it stays empty when no prompt is due.
    std::vector<bool> alreadyConsented;
  };
  const Case cases[] = {
      {"not required", optional, nullptr, "openid orders:read", false, {}},
      {"not required, offline access",
       optional,
       nullptr,
       "openid offline_access",
       true,
       {false, false}},
      {"required, nothing stored", required, nullptr, "openid orders:read", true, {false, false}},
      {"required, all consented", required, "orders:read openid", "openid orders:read", false, {}},
      {"required, one new scope lists them all",
       required,
       "openid",
       "openid orders:read",
       true,
       {true, false}},
      {"offline access asks even when consented",
       required,
       "openid offline_access",
       "openid offline_access",
       true,
       {true, true}},
      {"not required, offline access consented before",
       optional,
       "openid offline_access",
       "openid offline_access",
       true,
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share ana and two clients, so the stored row is removed first. A nullptr case then
    // really has no consent, whatever ran before it.
    if (auto existing = db().GetConsentByUserIdAndClientId(ana_, c.client.Id).value()) {
      ASSERT_TRUE(db().DeleteUserConsent(existing->Id));
    }
    if (c.stored != nullptr) {
      store(c.client, c.stored);
    }
    auto prompt = service.GetConsentPrompt(c.client, ana_, c.scope);
    ASSERT_TRUE(prompt) << prompt.error().Message();
    // The outer result reports failure; the inner optional carries the answer, with no value
    // meaning that the user need not be asked.
    ASSERT_EQ(prompt->has_value(), c.asks);
    // Without a prompt there is no row list, so the dereference below must not be reached.
    if (!c.asks) {
      continue;
    }
    const std::vector<ScopeInfo>& rows = **prompt;
    ASSERT_EQ(rows.size(), c.alreadyConsented.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Index, i);
      EXPECT_EQ(rows[i].AlreadyConsented, c.alreadyConsented[i]) << rows[i].Scope;
    }
  }
}

TEST_P(ConsentDbTest, SavingAConsentReplacesItsScopeAndKeepsTheGrantTime) {
  const ConsentService service(db(), *clock_);
  const data::Client client = AddClient("app", true);
  data::testing::LogCapture logs;
  log::SetAuditEnabled(true);

  auto first = service.SaveConsent(ana_, client.Id, " openid orders:read ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(
      logs.Contains("audit: saved_consent; details: {\"clientId\":" + std::to_string(client.Id) +
                    ",\"userId\":" + std::to_string(ana_) + "}"));

  clock_->Advance(1h);
  auto second = service.SaveConsent(ana_, client.Id, "profile");
  ASSERT_TRUE(second) << second.error().Message();
  log::SetAuditEnabled(false);
  // The second save updates the existing row: the id stays the same, and the count at the end
  // finds no second one.
  EXPECT_EQ(second->Id, first->Id);

  auto stored = db().GetConsentByUserIdAndClientId(ana_, client.Id).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Scope, "profile");  // what was ticked this time only
  ASSERT_TRUE(stored->GrantedAt);
  // The time of the first save, although the clock stood one hour later at the second.
  EXPECT_EQ(*stored->GrantedAt, kNow);
  EXPECT_EQ(Count(db(), "user_consents"), 1);
}

// A complete input that tests adjust as needed. ConsentedScope and ResponseMode are not set here,
// so a test that leaves them alone sees the fallbacks: the requested scope and the mode "query".
CreateCodeInput SampleInput(data::Id userId) {
  CreateCodeInput in;
  // The client's text identifier, not its row id. A client with this identifier must be saved
  // first, or CreateAuthCode fails.
  in.ClientId = "app";
  in.RedirectURI = "https://app.example.com/callback?x=1";
  in.CodeChallengeMethod = "S256";
  in.CodeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  // Two spaces and a tab separate these scopes; the stored form is expected to have single spaces.
  in.Scope = "openid  profile\torders:read";
  in.State = "st";
  in.Nonce = "nn";
  in.UserAgent = "Mozilla/5.0";
  in.IpAddress = "192.0.2.10";
  in.AcrLevel = std::string(data::kAcrLevel2);
  in.AuthMethods = "pwd otp";
  // Ten minutes off the clock's time, so a stored sign-in time cannot be confused with the
  // creation time of the code.
  in.AuthTime = kNow - 10min;
  in.UserId = userId;
  in.SessionIdentifier = "b5b7c3a5-2c1f-4a57-9e6b-4ad5bd1b3f00";
  return in;
}

// The plain code exists only in the returned object. The test follows it through: the code hashes
// to CodeHash, the row is found by that hash, and no text column of the row contains the code.
TEST_P(ConsentDbTest, AuthCodeIsStoredOnlyAsItsHash) {
  const data::Client client = AddClient("app", true);
  const CodeIssuer issuer(db());
  data::testing::LogCapture logs;
  log::SetAuditEnabled(true);
  auto code = issuer.CreateAuthCode(SampleInput(ana_));
  log::SetAuditEnabled(false);
  ASSERT_TRUE(code) << code.error().Message();

  EXPECT_EQ(code->Code.size(), kAuthCodeLength);
  EXPECT_EQ(code->Code.find_first_not_of(
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_."),
            std::string::npos);
  // The first 32 characters are limited to lower-case hex digits, a narrower set than the one
  // allowed for the whole code.
  EXPECT_EQ(code->Code.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(code->CodeHash, security::HashString(code->Code).value());
  EXPECT_TRUE(logs.Contains(
      "audit: created_auth_code; details: {\"clientId\":" + std::to_string(client.Id) +
      ",\"userId\":" + std::to_string(ana_) + "}"));

  auto stored = db().GetCodeByCodeHash(code->CodeHash, false).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Id, code->Id);
  EXPECT_EQ(stored->ClientId, client.Id);
  EXPECT_EQ(stored->UserId, ana_);
  EXPECT_EQ(stored->Scope, "openid profile orders:read");
  EXPECT_EQ(stored->RedirectURI, "https://app.example.com/callback?x=1");
  EXPECT_EQ(stored->CodeChallenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(stored->CodeChallengeMethod, "S256");
  EXPECT_EQ(stored->State, "st");
  EXPECT_EQ(stored->Nonce, "nn");
  EXPECT_EQ(stored->UserAgent, "Mozilla/5.0");
  EXPECT_EQ(stored->IpAddress, "192.0.2.10");
  EXPECT_EQ(stored->ResponseMode, "query");
  EXPECT_EQ(stored->AuthenticatedAt, kNow - 10min);
  EXPECT_EQ(stored->SessionIdentifier, "b5b7c3a5-2c1f-4a57-9e6b-4ad5bd1b3f00");
  EXPECT_EQ(stored->AcrLevel, data::kAcrLevel2);
  EXPECT_EQ(stored->AuthMethods, "pwd otp");
  EXPECT_FALSE(stored->Used);
  EXPECT_EQ(stored->CreatedAt, kNow);

  // Every column of the stored row, read as the table declares it: none holds the code.
  auto rows = db().WithSession("unable to read codes", [](data::Connection& c) {
    return c.All<data::Code>(data::Query(""));
  });
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  int textColumns = 0;
  // The lambda is called with column values of different types. The constexpr test picks out the
  // strings while compiling, because find would not compile for a number or a time.
  data::Table<data::Code>::Columns((*rows)[0], [&](const auto&, auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      ++textColumns;
      EXPECT_EQ(value.find(code->Code), std::string::npos) << value;
    }
  });
  // Keeps the walk from passing without proof: if it had visited no strings, none of the checks
  // inside it would have run.
  EXPECT_GT(textColumns, 10);
  // Checked separately from the walk: the member that carried the plain code in the returned
  // object is empty when the row is read.
  EXPECT_TRUE((*rows)[0].Code.empty());
}

TEST_P(ConsentDbTest, AuthCodeTakesTheConsentedScopeAndTheResponseMode) {
  AddClient("app", true);
  const CodeIssuer issuer(db());
  CreateCodeInput in = SampleInput(ana_);
  // Takes the place of the requested scope, so only openid is stored out of the three that Scope
  // names, and the trailing space is gone.
  in.ConsentedScope = "openid ";
  in.ResponseMode = "form_post";
  // A code can be issued without a session; the column then holds an empty string.
  in.SessionIdentifier.clear();
  auto code = issuer.CreateAuthCode(in);
  ASSERT_TRUE(code) << code.error().Message();
  // The same input gives a different code each time, so a code cannot be worked out from the
  // request.
  auto second = issuer.CreateAuthCode(in);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(code->Code, second->Code);

  auto stored = db().GetCodeByCodeHash(code->CodeHash, false).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Scope, "openid");
  EXPECT_EQ(stored->ResponseMode, "form_post");
  EXPECT_EQ(stored->SessionIdentifier, "");

  in.ClientId = "gone";
  EXPECT_FALSE(issuer.CreateAuthCode(in));
  // Two successful calls, two rows: the failed call for the unknown client stored nothing.
  EXPECT_EQ(Count(db(), "codes"), 2);
}

QUILLORA_DB_TEST_SUITE(ConsentDbTest);

}  // namespace
}  // namespace quillora::core
