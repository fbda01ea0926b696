// The consent step over HTTP: when the page is shown, what a submitted form consents to, the
// narrowing of scopes to what the user holds, and the code as the client receives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "data/connection.hpp"
#include "data/tables.hpp"
#include "integration/front_channel_fixture.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

class ConsentTest : public FrontChannelTest {
 protected:
  // The consent page's scope names, in the order of their rows.
  static std::vector<std::string> Rows(const std::string& html) {
    std::vector<std::string> rows;
    const std::string marker = "font-mono text-sm font-semibold\">";
    for (auto at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
      const auto start = at + marker.size();
      rows.push_back(html.substr(start, html.find('<', start) - start));
    }
    return rows;
  }

  // Runs the consent step for a finished sign-in; the answer of GET /auth/consent.
  HttpResponse Consent(Browser& browser, const data::Client& client, const data::User& user,
                       std::string_view scope, std::string_view mode = "",
                       std::string_view state = "st-1") {
    BeginAuthorization(browser, CompletedContext(client, user, scope, mode, state));
    return browser.Get("/auth/consent");
  }

  // The code the redirect hands over, as stored.
  std::optional<data::Code> CodeOf(const HttpResponse& res) {
    EXPECT_EQ(res.status, 302) << res.body;
    const auto params = RedirectParams(res);
    if (params.count("code") == 0) {
      ADD_FAILURE() << "no code in " << res.Header("Location");
      return std::nullopt;
    }
    return StoredCode(params.at("code"));
  }

  data::User ana_ = AddUser("ana@example.com");
};

TEST_F(ConsentTest, ClientWithoutConsentGetsTheCodeAtOnce) {
  const data::Client client = AddClient("app", false);
  Browser browser(*server_);
  HttpResponse res = Consent(browser, client, ana_, "openid email");
  auto code = CodeOf(res);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Scope, "openid email");
  EXPECT_EQ(code->State, "st-1");
  EXPECT_EQ(code->Nonce, "n-1");
  EXPECT_EQ(code->ResponseMode, "query");
  EXPECT_EQ(code->SessionIdentifier, "") << "the browser has no user session";
  EXPECT_FALSE(StoredConsent(ana_, client).has_value());

  // The context is gone: the step cannot run twice.
  EXPECT_EQ(browser.Get("/auth/consent").status, 500);
}

TEST_F(ConsentTest, ConsentIsAskedOnceAndAgainForANewScope) {
  const data::Client client = AddClient("app", true);
  Browser browser(*server_);
  HttpResponse page = Consent(browser, client, ana_, "openid profile email");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("app - The app app"));
  EXPECT_EQ(Rows(page.body), (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_THAT(page.body, AllOf(HasSubstr("name=\"consent0\""), HasSubstr("name=\"consent2\""),
                               Not(HasSubstr("name=\"consent3\""))));
  EXPECT_THAT(page.body, HasSubstr("Access to claims: email, email_verified"));
  EXPECT_THAT(page.body, Not(HasSubstr("Allowed before")));

  // Only the ticked rows count, by their index.
  auto code = CodeOf(browser.PostForm(
      "/auth/consent", {{"consent0", "on"}, {"consent2", "on"}, {"btnSubmit", "submit"}}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Scope, "openid email");
  auto consent = StoredConsent(ana_, client);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->Scope, "openid email");
  const std::optional<TimePoint> grantedAt = consent->GrantedAt;

  // The same scopes again: no page.
  Browser second(*server_);
  clock_->Advance(std::chrono::minutes(5));
  auto again = CodeOf(Consent(second, client, ana_, "email openid"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Scope, "email openid");

  // One new scope: every scope is listed, the old ones marked.
  Browser third(*server_);
  HttpResponse wider = Consent(third, client, ana_, "openid email phone");
  ASSERT_EQ(wider.status, 200) << wider.body;
  EXPECT_EQ(Rows(wider.body), (std::vector<std::string>{"openid", "email", "phone"}));
  std::size_t badges = 0;
  for (auto at = wider.body.find("Allowed before"); at != std::string::npos;
       at = wider.body.find("Allowed before", at + 1)) {
    ++badges;
  }
  EXPECT_EQ(badges, 2u);
  auto widerCode =
      CodeOf(third.PostForm("/auth/consent", {{"consent2", "on"}, {"btnSubmit", "submit"}}));
  ASSERT_TRUE(widerCode);
  EXPECT_EQ(widerCode->Scope, "phone");
  consent = StoredConsent(ana_, client);
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->Scope, "phone") << "the stored consent is what was ticked this time";
  EXPECT_EQ(consent->GrantedAt, grantedAt);
}

TEST_F(ConsentTest, PromptDecidesWhetherThePageIsShown) {
  const data::Client asks = AddClient("asks", true);
  const data::Client quiet = AddClient("quiet", false);
  const auto withPrompt = [&](const data::Client& client, const char* prompt) {
    core::AuthContext context = CompletedContext(client, ana_, "openid email", "", "st-1");
    context.Prompt = prompt;
    return context;
  };

  // prompt=consent: the page even for a client that asks for none.
  Browser forced(*server_);
  BeginAuthorization(forced, withPrompt(quiet, "consent"));
  HttpResponse page = forced.Get("/auth/consent");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Rows(page.body), (std::vector<std::string>{"openid", "email"}));

  // prompt=none where the page would be needed: consent_required, with state and issuer, and
  // the authorization is over.
  Browser silent(*server_);
  BeginAuthorization(silent, withPrompt(asks, "none"));
  HttpResponse refused = silent.Get("/auth/consent");
  ASSERT_EQ(refused.status, 302);
  const auto params = RedirectParams(refused);
  EXPECT_EQ(params.at("error"), "consent_required");
  EXPECT_EQ(params.at("state"), "st-1");
  EXPECT_EQ(params.at("iss"), "http://127.0.0.1");
  EXPECT_EQ(silent.Get("/auth/consent").status, 500);

  // Once consent is given, prompt=none gets its code without a page.
  Browser consenting(*server_);
  BeginAuthorization(consenting, withPrompt(asks, ""));
  ASSERT_EQ(consenting.Get("/auth/consent").status, 200);
  ASSERT_TRUE(CodeOf(consenting.PostForm(
      "/auth/consent", {{"consent0", "on"}, {"consent1", "on"}, {"btnSubmit", "submit"}})));
  Browser again(*server_);
  BeginAuthorization(again, withPrompt(asks, "none"));
  HttpResponse issued = again.Get("/auth/consent");
  ASSERT_TRUE(CodeOf(issued));
  EXPECT_EQ(RedirectParams(issued).at("iss"), "http://127.0.0.1");
}

TEST_F(ConsentTest, TwelveRowsAreReadBackByIndex) {
  const data::Client client = AddClient("app", true);
  std::string scope = "openid profile email address phone groups attributes offline_access";
  for (const char* p : {"a", "b", "c", "d"}) {
    const data::Permission permission = AddPermission("orders", p);
    ASSERT_TRUE(db_->AddUserPermission(ana_.Id, permission.Id));
    scope += std::string(" orders:") + p;
  }
  Browser browser(*server_);
  HttpResponse page = Consent(browser, client, ana_, scope);
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_THAT(Rows(page.body), SizeIs(12));
  EXPECT_THAT(page.body, HasSubstr("Permission d on resource orders"));
  auto code = CodeOf(browser.PostForm(
      "/auth/consent", {{"consent10", "on"}, {"consent11", "on"}, {"btnSubmit", "submit"}}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Scope, "orders:c orders:d");
}

TEST_F(ConsentTest, OfflineAccessAlwaysAsks) {
  const data::Client client = AddClient("app", false);
  for (int round = 0; round < 2; ++round) {
    Browser browser(*server_);
    HttpResponse page = Consent(browser, client, ana_, "openid offline_access");
    ASSERT_EQ(page.status, 200) << "round " << round << page.body;
    EXPECT_EQ(Rows(page.body), (std::vector<std::string>{"openid", "offline_access"}));
    auto code = CodeOf(browser.PostForm(
        "/auth/consent", {{"consent0", "on"}, {"consent1", "on"}, {"btnSubmit", "submit"}}));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->Scope, "openid offline_access");
  }
}

TEST_F(ConsentTest, RefusalsGoBackToTheClient) {
  const data::Client client = AddClient("app", true);
  const struct {
    const char* what;
    core::ResponseParams form;
  } cases[] = {
      {"nothing ticked", {{"btnSubmit", "submit"}}},
      {"a box that was not on the page", {{"consent7", "on"}, {"btnSubmit", "submit"}}},
      {"cancel", {{"consent0", "on"}, {"btnCancel", "cancel"}}},
  };
  for (const auto& c : cases) {
    Browser browser(*server_);
    ASSERT_EQ(Consent(browser, client, ana_, "openid email").status, 200) << c.what;
    HttpResponse res = browser.PostForm("/auth/consent", c.form);
    ASSERT_EQ(res.status, 302) << c.what << res.body;
    const auto params = RedirectParams(res);
    EXPECT_EQ(params.at("error"), "access_denied") << c.what;
    EXPECT_EQ(params.at("error_description"), "The user did not provide consent") << c.what;
    EXPECT_EQ(params.at("state"), "st-1") << c.what;
    EXPECT_EQ(params.count("code"), 0u) << c.what;
  }
  EXPECT_FALSE(StoredConsent(ana_, client).has_value());

  // Neither button: nothing happens.
  Browser browser(*server_);
  ASSERT_EQ(Consent(browser, client, ana_, "openid").status, 200);
  HttpResponse neither = browser.PostForm("/auth/consent", {{"consent0", "on"}});
  EXPECT_EQ(neither.status, 200);
  EXPECT_EQ(neither.body, "");
  EXPECT_TRUE(neither.Header("Location").empty());
}

TEST_F(ConsentTest, ScopesAreNarrowedToWhatTheUserHolds) {
  const data::Client client = AddClient("app", false);
  const data::Permission read = AddPermission("orders", "read");
  AddPermission("orders", "write");
  data::Group group;
  group.GroupIdentifier = "clerks";
  ASSERT_TRUE(db_->SaveGroup(group));
  ASSERT_TRUE(db_->AddGroupPermission(group.Id, read.Id));
  ASSERT_TRUE(db_->AddUserToGroup(ana_, group));

  Browser browser(*server_);
  auto code = CodeOf(Consent(browser, client, ana_, "openid orders:read orders:write"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Scope, "openid orders:read") << "held through the group";

  const data::User bob = AddUser("bob@example.com");
  Browser other(*server_);
  HttpResponse denied = Consent(other, client, bob, "orders:read orders:write", "fragment", "");
  ASSERT_EQ(denied.status, 302);
  const auto params = RedirectParams(denied, true);
  EXPECT_EQ(params.at("error"), "access_denied");
  EXPECT_EQ(params.at("error_description"),
            "The user is not authorized to access any of the requested scopes");
  EXPECT_EQ(params.count("state"), 0u);

  Browser bad(*server_);
  EXPECT_EQ(Consent(bad, client, ana_, "openid orders:read:x").status, 500);
}

TEST_F(ConsentTest, DisabledUserIsRefused) {
  const data::Client client = AddClient("app", false);
  data::User user = AddUser("off@example.com");
  user.Enabled = false;
  ASSERT_TRUE(db_->SaveUser(user));
  Browser browser(*server_);
  HttpResponse res = Consent(browser, client, user, "openid", "form_post");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(AttributeAfter(res.body, "name=\"error\"", "value"), "access_denied");
  EXPECT_EQ(AttributeAfter(res.body, "name=\"error_description\"", "value"),
            "The user is not enabled");
}

TEST_F(ConsentTest, IncompleteContextIsAnError) {
  const data::Client client = AddClient("app", false);
  Browser browser(*server_);
  core::AuthContext context = CompletedContext(client, ana_, "openid");
  context.AuthCompleted = false;
  BeginAuthorization(browser, context);
  HttpResponse res = browser.Get("/auth/consent");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, Not(HasSubstr("authContext")));
  Browser none(*server_);
  EXPECT_EQ(none.Get("/auth/consent").status, 500);
}

TEST_F(ConsentTest, DeliveryModesOnTheWire) {
  const data::Client client = AddClient("app", false);
  const struct {
    const char* mode;
    const char* state;
  } cases[] = {{"", "s 1&x"},     {"query", ""},          {"fragment", "s 1&x"},
               {"fragment", " "}, {"form_post", "s 1&x"}, {"form_post", ""}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.mode) + " state='" + c.state + "'";
    Browser browser(*server_);
    HttpResponse res = Consent(browser, client, ana_, "openid", c.mode, c.state);
    std::map<std::string, std::string> params;
    const bool hasState = std::string_view(c.state) != "" && std::string_view(c.state) != " ";
    if (std::string_view(c.mode) == "form_post") {
      ASSERT_EQ(res.status, 200) << what;
      EXPECT_THAT(res.body, HasSubstr("<title>Submit this form</title>"));
      EXPECT_EQ(AttributeAfter(res.body, "<form", "action"), kRedirectURI) << what;
      params["code"] = AttributeAfter(res.body, "name=\"code\"", "value");
      EXPECT_EQ(res.body.find("name=\"state\"") != std::string::npos, hasState) << what;
      if (hasState) {
        params["state"] = AttributeAfter(res.body, "name=\"state\"", "value");
      }
    } else {
      ASSERT_EQ(res.status, 302) << what;
      const bool fragment = std::string_view(c.mode) == "fragment";
      const std::string location = res.Header("Location");
      EXPECT_EQ(location.rfind(std::string(kRedirectURI) + (fragment ? "#" : "?"), 0), 0u)
          << location;
      params = RedirectParams(res, fragment);
      EXPECT_EQ(params.count("state"), hasState ? 1u : 0u) << what << " " << location;
    }
    ASSERT_EQ(params["code"].size(), 128u) << what;
    if (hasState) {
      EXPECT_EQ(params["state"], c.state) << what;
    }
    auto code = StoredCode(params["code"]);
    ASSERT_TRUE(code) << what;
    EXPECT_EQ(code->ResponseMode, std::string(c.mode).empty() ? "query" : c.mode);
  }
}

TEST_F(ConsentTest, RedirectURIQueryIsKept) {
  data::Client client = AddClient("app", false);
  data::RedirectURI uri;
  uri.URI = "https://app.example/cb?tenant=a&b=2";
  uri.ClientId = client.Id;
  ASSERT_TRUE(db_->SaveRedirectURI(uri));
  core::AuthContext context = CompletedContext(client, ana_, "openid", "", "");
  context.RedirectURI = uri.URI;
  Browser browser(*server_);
  BeginAuthorization(browser, context);
  HttpResponse res = browser.Get("/auth/consent");
  ASSERT_EQ(res.status, 302);
  const std::string location = res.Header("Location");
  EXPECT_EQ(location.rfind("https://app.example/cb?b=2&code=", 0), 0u) << location;
  const auto params = RedirectParams(res);
  EXPECT_EQ(params.at("tenant"), "a");
  EXPECT_EQ(params.count("state"), 0u);
}

TEST_F(ConsentTest, CodeTextIsNeitherStoredNorLogged) {
  std::optional<LogCapture> capture(std::in_place, LogCapture::Audit::On);
  const data::Client client = AddClient("app", true);
  Browser browser(*server_);
  ASSERT_EQ(Consent(browser, client, ana_, "openid email").status, 200);
  HttpResponse res = browser.PostForm(
      "/auth/consent", {{"consent0", "on"}, {"consent1", "on"}, {"btnSubmit", "submit"}});
  ASSERT_EQ(res.status, 302);
  const std::string code = RedirectParams(res).at("code");
  const std::vector<std::string> lines = capture->Lines();
  capture.reset();

  auto rows = db_->WithSession("unable to read codes", [](data::Connection& c) {
    return c.All<data::Code>(data::Query(""));
  });
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  data::Table<data::Code>::Columns((*rows)[0], [&](const auto&, auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      EXPECT_EQ(value.find(code), std::string::npos) << value;
    }
  });
  bool sawAudit = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    sawAudit = sawAudit || line.find("created_auth_code") != std::string::npos;
  }
  EXPECT_TRUE(sawAudit) << "the log was captured";
}

}  // namespace
}  // namespace quillora::testing
