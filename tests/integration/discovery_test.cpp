// The discovery document and the key set through the real server on a real SQLite database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;

// Builds the name of a shared in-memory SQLite database, so that connections using the same name
// see the same data. The process id separates test programs running side by side and the counter
// separates calls within one: prefix "x" in process 42 first gives
// "file:x_42_1?mode=memory&cache=shared".
std::string UniqueDsn(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return "file:" + prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
         "?mode=memory&cache=shared";
}

// A migrated database holding only a settings row.
std::shared_ptr<data::Database> SettingsOnly(const std::string& issuer) {
  std::shared_ptr<data::Database> shared = OpenTestDatabase();
  data::Settings s;
  s.AppName = "Quillora";
  s.Issuer = issuer;
  // The three keys are plain filler; their lengths are 64, 32 and 32 characters.
  s.SessionAuthenticationKey = std::string(64, 'a');
  s.SessionEncryptionKey = std::string(32, 'b');
  s.AESEncryptionKey = std::string(32, 'c');
  auto saved = shared->SaveSettings(s);
  // EXPECT and not ASSERT: a fatal assertion returns from its function without a value, which does
  // not compile in a function that returns one.
  EXPECT_TRUE(saved) << saved.error().Message();
  return shared;
}

// The database is shared, not handed over, so a test that keeps its own pointer can change rows
// while the server is running.
TestServer::Options WithDatabase(std::shared_ptr<data::Database> db) {
  TestServer::Options options;
  options.database = std::move(db);
  return options;
}

// Builds a key row with no real key material: the PEM and DER fields are placeholders, and the JWK
// carries what /certs publishes. The modulus is derived from the kid, so "c1" gives "n-c1" and a
// mixed-up key would show in the body.
data::KeyPair FakeKey(const std::string& state, const std::string& kid) {
  data::KeyPair k;
  k.State = state;
  k.KeyIdentifier = kid;
  k.Type = "RSA";
  k.Algorithm = "RS256";
  k.PrivateKeyPEM = "unused";
  k.PublicKeyPEM = "unused";
  k.PublicKeyASN1_DER = "unused";
  k.PublicKeyJWK = R"({"alg":"RS256","kid":")" + kid + R"(","kty":"RSA","use":"sig","n":"n-)" +
                   kid + R"(","e":"AQAB"})";
  return k;
}

// Returns the kids in the order of the response, which lets a test check which key is listed
// first. A body without "keys", or a key without "kid", throws and fails the test.
std::vector<std::string> KeyIds(const HttpResponse& res) {
  std::vector<std::string> kids;
  const auto body = nlohmann::json::parse(res.body);
  for (const auto& key : body.at("keys")) {
    kids.push_back(key.at("kid").get<std::string>());
  }
  return kids;
}

TEST(DiscoveryTest, DocumentNamesTheSettingsIssuerAndEndpointsUnderTheBaseUrl) {
  // The issuer deliberately differs from the address the server listens on. The document must take
  // the issuer from the settings and build the endpoints from the base URL, and equal values would
  // hide a mix-up.
  TestServer server(WithDatabase(SettingsOnly("https://issuer.example.test")));
  auto res = Get(server.Url("/.well-known/openid-configuration"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // The base address without a path; each expected endpoint is this text followed by its path.
  const std::string base = server.Url("");
  // The whole text: member order, array order and the final line feed are part of the answer.
  EXPECT_EQ(
      res.body,
      R"({"issuer":"https://issuer.example.test",)"
      R"("authorization_endpoint":")" +
          base + R"(/auth/authorize","token_endpoint":")" + base +
          R"(/auth/token","userinfo_endpoint":")" + base +
          R"(/userinfo","end_session_endpoint":")" + base + R"(/auth/logout","jwks_uri":")" + base +
          R"(/certs",)"
          R"("grant_types_supported":["authorization_code","refresh_token","client_credentials"],)"
          R"("response_types_supported":["code"],)"
          R"("acr_values_supported":["urn:quillora:pwd","urn:quillora:pwd:otp_ifpossible","urn:quillora:pwd:otp_mandatory"],)"
          R"("subject_types_supported":["public"],)"
          R"("id_token_signing_alg_values_supported":["RS256"],)"
          R"("scopes_supported":["openid","profile","email","address","phone","groups","attributes","offline_access"],)"
          R"("claims_supported":["iss","iat","auth_time","jti","acr","amr","sid","aud","typ","exp","nonce","sub",)"
          R"("name","given_name","middle_name","family_name","nickname","preferred_username","profile",)"
          R"("website","gender","birthdate","zoneinfo","locale","updated_at","email","email_verified",)"
          R"("address","phone_number","phone_number_verified","groups","attributes"],)"
          R"("token_endpoint_auth_methods_supported":["client_secret_post","client_secret_basic"],)"
          R"("code_challenge_methods_supported":["S256"],)"
          R"("revocation_endpoint":")" +
          base +
          R"(/auth/revoke",)"
          R"("revocation_endpoint_auth_methods_supported":["client_secret_post","client_secret_basic","none"],)"
          R"("introspection_endpoint":")" +
          base +
          R"(/auth/introspect",)"
          R"("introspection_endpoint_auth_methods_supported":["client_secret_post","client_secret_basic"],)"
          R"("response_modes_supported":["query","fragment","form_post"],)"
          R"("prompt_values_supported":["none","login","consent"],)"
          R"("authorization_response_iss_parameter_supported":true})"
          "\n");
}

TEST(DiscoveryTest, IssuerEditsShowOnTheNextRequest) {
  auto db = SettingsOnly("https://before.example.test");
  TestServer server(WithDatabase(db));
  auto row = db->GetSettings();
  // The first test is for the query, the second for the row itself, since both are dereferenced
  // below.
  ASSERT_TRUE(row && *row);
  (*row)->Issuer = "https://after.example.test/<&>";
  // The row changes after the server has started, so an issuer remembered from start-up would fail
  // the check below.
  ASSERT_TRUE(db->SaveSettings(**row));
  auto res = Get(server.Url("/.well-known/openid-configuration"));
  ASSERT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr(R"({"issuer":"https://after.example.test/\u003c\u0026\u003e",)"));
}

// The first-run seed stores a current and a next key; a rotation retires the current one.
TEST(CertsTest, SeededKeysThenRotationListNextCurrentPrevious) {
  // The lookup passed in finds no value for any name, so settings from the machine's environment
  // do not reach the test.
  config::InitConfig([](const std::string&) { return std::optional<std::string>(); },
                     [] { return false; });
  config::SetForTesting("Admin.Password", "admin-Passw0rd!");
  data::DatabaseConfig cfg;
  cfg.Type = "sqlite";
  // This test writes no settings row of its own, unlike those using SettingsOnly, so that the
  // first-run seed has an empty database to fill.
  cfg.DSN = UniqueDsn("certs_seeded");
  auto opened = data::NewDatabase(cfg);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<data::Database> db = std::move(*opened);
  TestServer server(WithDatabase(db));

  auto stored = db->GetAllSigningKeys();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  // Copies, not references: they keep the seeded ids, so that the saves further down update these
  // rows.
  data::KeyPair current = (*stored)[0];
  data::KeyPair next = (*stored)[1];
  ASSERT_EQ(current.State, "current");
  ASSERT_EQ(next.State, "next");

  auto res = Get(server.Url("/certs"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  // The stored JWK is indented; the published one is compact, members in the published order.
  const auto storedNext = nlohmann::json::parse(next.PublicKeyJWK);
  const auto storedCurrent = nlohmann::json::parse(current.PublicKeyJWK);
  // Writes the members by hand because nlohmann::json keeps object members sorted by name; dump()
  // would put "e" second, not last as published.
  auto compact = [](const nlohmann::json& jwk) {
    return R"({"alg":")" + jwk.at("alg").get<std::string>() + R"(","kid":")" +
           jwk.at("kid").get<std::string>() + R"(","kty":")" + jwk.at("kty").get<std::string>() +
           R"(","use":")" + jwk.at("use").get<std::string>() + R"(","n":")" +
           jwk.at("n").get<std::string>() + R"(","e":")" + jwk.at("e").get<std::string>() + R"("})";
  };
  // The next key is listed ahead of the current one, although the database returned the current
  // one first.
  EXPECT_EQ(res.body, R"({"keys":[)" + compact(storedNext) + "," + compact(storedCurrent) + "]}\n");
  EXPECT_EQ(storedCurrent.at("kid"), current.KeyIdentifier);
  EXPECT_EQ(storedCurrent.at("e"), "AQAB");

  // Rotate: the current key retires, the next one takes over, a new next key is added.
  current.State = "previous";
  next.State = "current";
  ASSERT_TRUE(db->SaveKeyPair(current));
  ASSERT_TRUE(db->SaveKeyPair(next));
  data::KeyPair upcoming = FakeKey("next", "upcoming");
  ASSERT_TRUE(db->SaveKeyPair(upcoming));
  // The same server answers again without a restart, so the key set has to be read anew for this
  // request.
  res = Get(server.Url("/certs"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(KeyIds(res),
            (std::vector<std::string>{"upcoming", next.KeyIdentifier, current.KeyIdentifier}));
}

// Stores two previous keys and no next key, saved as p1, c1, p2.
TEST(CertsTest, EachStateListsItsLastKeyAndMissingStatesAreSkipped) {
  auto db = SettingsOnly("http://127.0.0.1");
  for (auto [state, kid] : {std::pair{"previous", "p1"}, {"current", "c1"}, {"previous", "p2"}}) {
    data::KeyPair k = FakeKey(state, kid);
    ASSERT_TRUE(db->SaveKeyPair(k));
  }
  TestServer server(WithDatabase(db));
  auto res = Get(server.Url("/certs"));
  ASSERT_EQ(res.status, 200);
  // p2 was saved after p1 and so stands for the previous state; p1 is not published. c1 comes
  // first because the order follows the state, not the time of saving, and the missing next key
  // leaves no gap.
  EXPECT_EQ(KeyIds(res), (std::vector<std::string>{"c1", "p2"}));
  EXPECT_EQ(res.body,
            R"({"keys":[{"alg":"RS256","kid":"c1","kty":"RSA","use":"sig","n":"n-c1","e":"AQAB"},)"
            R"({"alg":"RS256","kid":"p2","kty":"RSA","use":"sig","n":"n-p2","e":"AQAB"}]})"
            "\n");
}

// Without keys the member is null, not an empty array, and the status is still 200.
TEST(CertsTest, NoStoredKeysGiveANullKeyList) {
  TestServer server(WithDatabase(SettingsOnly("http://127.0.0.1")));
  auto res = Get(server.Url("/certs"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"keys\":null}\n");
}

TEST(CertsTest, BadStoredKeysAnswerTheErrorPage) {
  // An empty jwk keeps the well-formed one from FakeKey, so the first case fails on its state
  // alone. The other two have a known state and fail on the JWK: one is not JSON, the other has a
  // number where text is expected.
  struct Case {
    const char* name;
    std::string state;
    std::string jwk;
  };
  const Case cases[] = {
      {"unknown state", "retired", ""},
      {"jwk not json", "current", "{not json"},
      {"jwk member not text", "current", R"({"alg":"RS256","kid":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new database and server, so a bad key from one case cannot cause the
    // failure of the next.
    auto db = SettingsOnly("http://127.0.0.1");
    data::KeyPair k = FakeKey(c.state, "k1");
    if (!c.jwk.empty()) {
      k.PublicKeyJWK = c.jwk;
    }
    ASSERT_TRUE(db->SaveKeyPair(k));
    TestServer server(WithDatabase(db));
    // The request id is sent so that the page can be checked for it; finding it there ties the
    // error page to this one request.
    auto res = Get(server.Url("/certs"), {{"X-Request-Id", "certs-req-1"}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_THAT(res.body, HasSubstr("certs-req-1"));
  }
}

TEST(CertsTest, UnreadableKeyTableAnswersTheErrorPage) {
  auto db = SettingsOnly("http://127.0.0.1");
  // Dropping just the key table before the server is built leaves the settings row in place, so
  // the failure arises in the key query. Unlike an empty table, which gives a null list, this
  // answers 500 with an HTML page.
  ASSERT_TRUE(db->WithSession("drop", [](data::Connection& c) { c.Exec("DROP TABLE key_pairs"); }));
  TestServer server(WithDatabase(db));
  auto res = Get(server.Url("/certs"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
}

}  // namespace
}  // namespace quillora::testing
