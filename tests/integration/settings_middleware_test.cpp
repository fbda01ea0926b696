// The settings step and the repository-backed cross-origin rule, on a real SQLite database.
#include <gtest/gtest.h>

#include "data/connection.hpp"
#include "data/database.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"
#include "support/test_server.hpp"

namespace quillora {
namespace {

// Returns void because ASSERT_TRUE needs that. A failed save ends only this helper; the calling
// test carries on.
void AddSettings(data::Database& db, const std::string& appName) {
  data::Settings s;
  s.AppName = appName;
  s.Issuer = "http://127.0.0.1";
  s.UITheme = "light";
  s.SessionAuthenticationKey = std::string(64, 'a');
  s.SessionEncryptionKey = std::string(32, 'b');
  s.AESEncryptionKey = std::string(32, 'c');
  auto saved = db.SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Message();
}

// The settings step and the cross-origin rule get the same database, so rows a test writes affect
// both.
testing::TestServer::Options WithRoutes(std::shared_ptr<data::Database> db) {
  testing::TestServer::Options options;
  options.database = db;
  options.webOrigins = server::RepositoryWebOrigins(db);
  options.routes = [](http::Router& r) {
    r.Get("/echo-settings", [](http::Request& req, http::Response& res) {
      // A null pointer means no settings were attached to the request. It is answered as "none",
      // which no test here uses as an application name.
      const auto* settings = req.context.Get<data::Settings>(server::kSettingsKey);
      res.Send(200, "text/plain", settings ? settings->AppName : "none");
    });
  };
  return options;
}

TEST(SettingsMiddlewareTest, EveryRequestCarriesTheCurrentRow) {
  auto db = testing::OpenTestDatabase();
  AddSettings(*db, "First");
  testing::TestServer server(WithRoutes(db));
  EXPECT_EQ(testing::Get(server.Url("/echo-settings")).body, "First");

  // Read afresh for every request: a change shows at once.
  auto row = db->GetSettings();
  // The outer check covers the query and the inner one the presence of a row.
  ASSERT_TRUE(row && *row);
  (*row)->AppName = "Second";
  // Saves the row that was read, with its identity intact, so the existing settings change while
  // the server is running.
  ASSERT_TRUE(db->SaveSettings(**row));
  EXPECT_EQ(testing::Get(server.Url("/echo-settings")).body, "Second");
}

TEST(SettingsMiddlewareTest, UnreadableSettingsAnswer500WithTheRequestId) {
  auto db = testing::OpenTestDatabase();
  // The database itself stays usable and only the settings query fails, which separates this case
  // from a lost connection.
  ASSERT_TRUE(db->WithSession("drop", [](data::Connection& c) { c.Exec("DROP TABLE settings"); }));
  testing::TestServer server(WithRoutes(db));
  auto res = testing::Get(server.Url("/echo-settings"), {{"X-Request-Id", "req-42"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "fatal failure in GetSettings() middleware. For additional information, refer to the "
            "server logs. Request Id: req-42\n");
}

TEST(SettingsMiddlewareTest, TokenEndpointOriginsComeFromTheWebOriginsTable) {
  auto db = testing::OpenTestDatabase();
  AddSettings(*db, "Q");
  data::Client client;
  client.ClientIdentifier = "spa";
  client.DefaultAcrLevel = "urn:quillora:pwd";
  client.IncludeOpenIDConnectClaimsInAccessToken = "default";
  client.Enabled = true;
  ASSERT_TRUE(db->SaveClient(client));
  data::WebOrigin origin;
  origin.Origin = "https://app.example";
  // Needs the Id assigned by SaveClient, so the client is saved before its origin.
  origin.ClientId = client.Id;
  ASSERT_TRUE(db->SaveWebOrigin(origin));

  testing::TestServer server(WithRoutes(db));
  // Sends what a browser sends ahead of a cross-origin POST: OPTIONS with the origin and the
  // intended method.
  auto preflight = [&](const std::string& from) {
    return testing::Fetch("OPTIONS", server.Url("/auth/token"),
                          {{"Origin", from}, {"Access-Control-Request-Method", "POST"}});
  };
  auto allowed = preflight("https://app.example");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "https://app.example");
  auto refused = preflight("https://evil.example");
  // A refused origin also gets status 200. The difference is the absent allow header, which makes
  // the browser block the call.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace quillora
