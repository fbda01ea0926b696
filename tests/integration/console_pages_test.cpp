// The console's client pages over the real server where a browser cannot reach the fault: the
// secret generator when the server's random source fails, and the list editors' JSON saves.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"
#include "support/random_sources.hpp"

namespace quillora::testing {
namespace {

// Drives the admin client pages over HTTP as root_ and checks both the answer and what is stored
// or served afterwards. AdminSession mints root_'s tokens into a browser session, a test fetches a
// page with that cookie, and ScriptHeaders takes the CSRF token and cookies from the response for
// the JSON save. The page must therefore be fetched before the save and with the same session.
// FailingRandomTest reuses this with a random source that fails, put in place before the server is
// built.
class ConsolePagesTest : public ConsoleFixture {
 protected:
  std::string AdminSession() {
    // Both scopes are requested because the admin pages need the second one; root_ holds the
    // permissions behind both.
    const std::string scope = std::string("openid ") + kManageAccount + " " + kAdminWebsite;
    return BrowserSession({{"Jwt", server::ToSessionValue(Mint(root_, scope))}});
  }

  // The headers of a page script's JSON call: the session, the CSRF cookie and its token, read
  // from `page` as the browser would.
  HeaderList ScriptHeaders(const HttpResponse& page, const std::string& session) {
    // The match keeps iterators into page.body, so the page must outlive it. With no match the
    // expectation fails and an empty token is sent.
    std::smatch field;
    EXPECT_TRUE(std::regex_search(page.body, field,
                                  std::regex(R"re(name="csrf_token" value="([^"]+)")re")));
    std::string cookies = "quillora=" + session;
    for (const std::string& v : page.HeaderValues("Set-Cookie")) {
      // The session cookie is already in the list, so one set by the page is skipped. Other
      // cookies are cut at the first ';' because a browser does not send attributes such as Path
      // back.
      if (v.rfind("quillora=", 0) != 0) {
        cookies += "; " + v.substr(0, v.find(';'));
      }
    }
    // The order matters: a test drops the CSRF token by erasing the entry at index 1.
    return {{"Content-Type", "application/json"},
            {"X-CSRF-Token", field.empty() ? "" : field[1].str()},
            {"Cookie", cookies}};
  }
};

class FailingRandomTest : public ConsolePagesTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies the pointer into the server's options. Only
    // the server gets this source; SaveCode and Mint use the system's, so AdminSession still
    // works.
    random_ = std::make_shared<FunctionRandom>([](void*, std::size_t) { return false; });
    ConsolePagesTest::SetUp();
  }
};

TEST_F(FailingRandomTest, GenerateNewSecretAnswersAServerErrorNeverAnEmptySecret) {
  LogCapture log;
  const HttpResponse res = GetWith("/admin/clients/generate-new-secret", AdminSession());
  EXPECT_EQ(res.status, 500);
  // no-store tells browsers and proxies not to keep the response, and the failure answer must
  // carry it too.
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  const auto body = nlohmann::json::parse(res.body);
  // value() falls back to "" when the key is absent, so a different body fails the comparison and
  // does not throw.
  EXPECT_EQ(body.value("error", ""), "server_error");
  EXPECT_FALSE(body.contains("NewSecret"));
  EXPECT_TRUE(log.Contains("unable to generate a client secret: the random source failed"))
      << log.Text();
}

// The refusals run first, against the one entry the client starts with, so that an unchanged list
// can be told from a saved one.
TEST_F(ConsolePagesTest, RedirectURIsSaveStoresTheListAndRefusesUnsafeEntries) {
  const data::Client app = SaveClient("web-app", "secret", {"https://app.example.test/old"});
  const data::Client other = SaveClient("other-app", "secret", {});
  const std::string session = AdminSession();
  const std::string path = "/admin/clients/" + std::to_string(app.Id) + "/redirect-uris";
  const HttpResponse page = GetWith(path, session);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, ::testing::HasSubstr("https://app.example.test/old"));
  const HeaderList headers = ScriptHeaders(page, session);
  const auto save = [&](const nlohmann::json& body) {
    return Post(server_->Url(path), body.dump(), headers);
  };
  // Reads the client from the database on each call, because app is a copy from before the saves
  // and would never show a change.
  const auto stored = [&] {
    std::vector<std::string> uris;
    const data::Client client = db_->GetClientById(app.Id).value().value();
    for (const auto& r : client.RedirectURIs) {
      uris.push_back(r.URI);
    }
    return uris;
  };

  // A scheme that would run script, and a body naming another client, change nothing.
  const HttpResponse refused = save({{"clientId", app.Id},
                                     {"redirectURIs", {"javascript:alert(document.domain)"}},
                                     {"ids", {0}}});
  // A refused entry still answers 200 with Success false, so the status alone does not show
  // whether the list was saved; the clientId mismatch below is a 500.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            (nlohmann::json{{"Success", false},
                            {"Error", "The redirect URI scheme javascript is not allowed."}}));
  LogCapture log;
  const HttpResponse mismatch =
      save({{"clientId", other.Id}, {"redirectURIs", {"https://x.example.test/cb"}}, {"ids", {0}}});
  EXPECT_EQ(mismatch.status, 500);
  EXPECT_EQ(nlohmann::json::parse(mismatch.body).value("error", ""), "server_error");
  EXPECT_TRUE(log.Contains("clientId mismatch")) << log.Text();
  EXPECT_EQ(stored(), (std::vector<std::string>{"https://app.example.test/old"}));
  // The client named in the body must stay untouched as well, not only the one in the path.
  EXPECT_TRUE(db_->GetClientById(other.Id).value()->RedirectURIs.empty());

  // The old entry is left out, a native-app scheme and a loopback address are added.
  const HttpResponse saved =
      save({{"clientId", app.Id},
            {"redirectURIs", {" com.example.app:/callback ", "http://127.0.0.1:8400/cb"}},
            {"ids", {0, 0}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body), (nlohmann::json{{"Success", true}}));
  // The posted list replaces the stored one in the order sent, and the blanks around the first URI
  // are trimmed.
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"com.example.app:/callback", "http://127.0.0.1:8400/cb"}));

  // Without the token the save is refused before it reaches the handler.
  HeaderList noToken = headers;
  // Index 1 is X-CSRF-Token. The session and CSRF cookies are still sent, so only the missing
  // header can cause the 403.
  noToken.erase(noToken.begin() + 1);
  EXPECT_EQ(Post(server_->Url(path), "{}", noToken).status, 403);
}

// Runs the same preflight before and after the save on one running server, which shows that a new
// origin takes effect without a restart.
TEST_F(ConsolePagesTest, AWebOriginSavedInTheConsoleIsHonouredOnTheNextCrossOriginRequest) {
  const data::Client spa = SaveClient("spa", "secret", {});
  const std::string session = AdminSession();
  const std::string path = "/admin/clients/" + std::to_string(spa.Id) + "/web-origins";
  const HttpResponse page = GetWith(path, session);
  ASSERT_EQ(page.status, 200) << page.body;
  // Returns the origin the server allows; a refused origin shows up as an empty string.
  const auto preflight = [&](const std::string& endpoint, const std::string& origin) {
    return Fetch("OPTIONS", server_->Url(endpoint),
                 {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}})
        .Header("Access-Control-Allow-Origin");
  };
  EXPECT_EQ(preflight("/auth/token", "https://spa.example.test"), "");

  // The origin is posted in mixed case, and the checks below find it in lower case, so saving
  // normalises it.
  const HttpResponse saved =
      Post(server_->Url(path),
           nlohmann::json{
               {"clientId", spa.Id}, {"webOrigins", {"HTTPS://SPA.Example.test"}}, {"ids", {0}}}
               .dump(),
           ScriptHeaders(page, session));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body), (nlohmann::json{{"Success", true}}));
  // The three endpoints must all honour the one saved origin.
  for (const char* endpoint : {"/auth/token", "/auth/logout", "/userinfo"}) {
    EXPECT_EQ(preflight(endpoint, "https://spa.example.test"), "https://spa.example.test")
        << endpoint;
  }
  // Compared as stored: another case of the same origin is not listed.
  EXPECT_EQ(preflight("/auth/token", "https://SPA.example.test"), "");
}

}  // namespace
}  // namespace quillora::testing
