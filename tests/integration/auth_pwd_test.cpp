// The password page through the real server: its refusals, the missing-context rule, and where
// a successful sign-in leads, with the user session it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/auth_flow_fixture.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using AuthPwdTest = AuthFlowTest;

// Two browsers without a stored context: one that never called authorize and one that lost its
// session after loading the form. The GET is answered with a redirect and the POST with status
// 500, so each needs its own check.
TEST_F(AuthPwdTest, WithoutAnAuthorizationInProgressThePageSendsToTheAccount) {
  Browser browser(*server_);
  HttpResponse page = browser.Get("/auth/pwd");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), BaseUrl("/account/profile"));

  // A post in that state has no request to continue: the internal-error page. The form's CSRF
  // field stays good without the HTTP session that held the context.
  Browser withForm(*server_);
  withForm.Get(AuthorizeUrl());
  ASSERT_EQ(withForm.Get("/auth/pwd").status, 200);
  // Loading the form first gives the browser a CSRF field to send; dropping the cookie afterwards
  // takes away only the session. With the cookie kept, these correct credentials would sign the
  // admin in.
  withForm.DropCookie("quillora");
  HttpResponse posted =
      withForm.PostForm("/auth/pwd", {{"email", kAdminEmail}, {"password", kAdminPassword}});
  // A 500 and not a 403 shows that the post got past the CSRF check and stopped at the context.
  EXPECT_EQ(posted.status, 500);
}

TEST_F(AuthPwdTest, ThePageShowsTheFormInTheSignInLayout) {
  Browser browser(*server_);
  // Without this request the session holds no context, and the page would redirect to the profile
  // instead of showing the form.
  browser.Get(AuthorizeUrl());
  HttpResponse page = browser.Get("/auth/pwd");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Quillora - Password authentication"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="email")"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="password")"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="csrf_token")"));
  EXPECT_THAT(page.body, HasSubstr("/account/register"));
  // The settings have no mail server, so there is no way to reset a password.
  EXPECT_THAT(page.body, Not(HasSubstr(R"(href="/forgot-password")")));
}

// One browser goes through every row, so each refusal must also leave the authorization and the
// form usable for the next post.
TEST_F(AuthPwdTest, RefusalsShowTheFormAgainWithTheAddressAsTyped) {
  LogCapture logs(LogCapture::Audit::On);
  const data::User disabled = AddUser("disabled@example.com", false);
  // The first row leaves both fields empty and expects the email message, so the address is
  // checked before the password. The two rows for the disabled user differ only in the password: a
  // wrong one gets the general refusal, and the account's state is told only to someone who knows
  // the right one.
  const struct {
    std::string email;
    std::string password;
    const char* message;
  } cases[] = {
      {"", "", "Email is required."},
      {"   ", kAdminPassword, "Email is required."},
      {kAdminEmail, "  ", "Password is required."},
      {kAdminEmail, "wrong-password", "Authentication failed."},
      {"nobody@example.com", kAdminPassword, "Authentication failed."},
      // Looked up exactly as typed: SQLite compares the text as it is.
      {"ADMIN@quillora.local", kAdminPassword, "Authentication failed."},
      {disabled.Email, "wrong-password", "Authentication failed."},
      {disabled.Email, kAdminPassword, "Your account is disabled."},
  };
  Browser browser(*server_);
  browser.Get(AuthorizeUrl());
  ASSERT_EQ(browser.Get("/auth/pwd").status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    HttpResponse res =
        browser.PostForm("/auth/pwd", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Location"), "");
    EXPECT_THAT(res.body, HasSubstr(c.message));
    // The address of three blanks counts as empty for the server but must still come back with its
    // blanks, so it is checked here too. None of the addresses holds a character that HTML
    // escaping changes, which is why the plain text can be searched for.
    if (!c.email.empty()) {
      EXPECT_THAT(res.body, HasSubstr("value=\"" + c.email + "\""));
    }
  }
  EXPECT_TRUE(logs.Contains(R"(audit: auth_failed_pwd; details: {"email":"nobody@example.com"})"));
  EXPECT_TRUE(logs.Contains(
      "audit: user_disabled; details: {\"userId\":" + std::to_string(disabled.Id) + "}"));
  // The right password for a disabled account must not start a user session either.
  auto sessions = db_->GetUserSessionsByUserId(disabled.Id);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

TEST_F(AuthPwdTest, APostWithoutTheCsrfFieldIsRefused) {
  Browser browser(*server_);
  browser.Get(AuthorizeUrl());
  // Sent by hand because PostForm adds the CSRF field itself. Cookie, address and password are all
  // good, so the absent field is what the 403 answers.
  HeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Cookie", "quillora=" + browser.Cookie("quillora")}};
  HttpResponse res =
      Post(BaseUrl("/auth/pwd"),
           core::FormEncode({{"email", kAdminEmail}, {"password", kAdminPassword}}), headers);
  EXPECT_EQ(res.status, 403);
}

TEST_F(AuthPwdTest, SignInStartsAUserSessionDescribingTheDevice) {
  LogCapture logs(LogCapture::Audit::On);
  auto admin = db_->GetUserByEmail(kAdminEmail);
  ASSERT_TRUE(admin && *admin);
  const data::Id adminId = (*admin)->Id;
  const struct {
    const char* agent;
    const char* deviceName;
    const char* deviceOS;
  } cases[] = {
      {kChromeAgent, "Chrome 120.0.0", "Windows 10"},
      {kFirefoxAgent, "Firefox 121.0", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // A new browser for each agent starts without cookies, so the second row signs in afresh and
    // gets a user session of its own.
    Browser browser(*server_, c.agent);
    HttpResponse res = SignIn(browser, kAdminEmail);
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.Header("Location"), BaseUrl("/auth/consent"));

    // The HTTP session holds only the identifier; the device, address and level are read from the
    // database row it points to.
    const std::string identifier = StoredSessionValue(browser, "SessionIdentifier");
    auto session = db_->GetUserSessionBySessionIdentifier(identifier);
    ASSERT_TRUE(session && *session) << identifier;
    EXPECT_EQ((*session)->UserId, adminId);
    EXPECT_EQ((*session)->DeviceName, c.deviceName);
    EXPECT_EQ((*session)->DeviceType, "Desktop");
    EXPECT_EQ((*session)->DeviceOS, c.deviceOS);
    EXPECT_EQ((*session)->IpAddress, "127.0.0.1");
    EXPECT_EQ((*session)->AuthMethods, "pwd");
    EXPECT_EQ((*session)->AcrLevel, data::kAcrLevel1);
    ASSERT_EQ((*session)->Clients.size(), 1u);

    const core::AuthContext context = StoredContext(browser);
    EXPECT_TRUE(context.AuthCompleted);
    EXPECT_EQ(context.UserId, adminId);
    EXPECT_EQ(context.AcrLevel, data::kAcrLevel1);
    EXPECT_EQ(context.AuthMethods, "pwd");
    // TimePoint{} is the unset value. The server's clock is not fixed here, so the test asks only
    // that a time was recorded.
    EXPECT_NE(context.AuthTime, TimePoint{});

    // The page now offers the signed-in address.
    browser.Get(AuthorizeUrl({{"max_age", "0"}}));
    // With max_age=0 the session just started is already too old, so authorize leads back to the
    // password page and not on to consent.
    EXPECT_THAT(browser.Get("/auth/pwd").body, HasSubstr("value=\"" + std::string(kAdminEmail)));
  }
  EXPECT_TRUE(logs.Contains(
      "audit: auth_success_pwd; details: {\"userId\":" + std::to_string(adminId) + "}"));
  EXPECT_TRUE(logs.Contains("audit: started_new_user_session"));
}

TEST_F(AuthPwdTest, ASuccessfulPasswordMovesTheSessionToANewId) {
  // The two clients leave the password step by different ways: test-client is complete and goes to
  // consent, level3-client still needs a one-time password. The id must change in both.
  for (const char* client : {"test-client", "level3-client"}) {
    SCOPED_TRACE(client);
    Browser browser(*server_);
    browser.Get(AuthorizeUrl({{"client_id", client}}));
    ASSERT_EQ(browser.Get("/auth/pwd").status, 200);
    const std::string before = browser.Cookie("quillora");
    // An empty cookie would let the later comparison of the ids pass without proving anything.
    ASSERT_NE(before, "");
    // A copy of the cookie from before the sign-in, as an attacker could have planted it.
    Browser planted(*server_);
    planted.SetCookie("quillora", before);

    // A refusal keeps the session as it is.
    browser.PostForm("/auth/pwd", {{"email", kAdminEmail}, {"password", "wrong"}});
    EXPECT_EQ(browser.Cookie("quillora"), before);

    HttpResponse res =
        browser.PostForm("/auth/pwd", {{"email", kAdminEmail}, {"password", kAdminPassword}});
    ASSERT_EQ(res.status, 302) << res.body;
    const std::string after = browser.Cookie("quillora");
    EXPECT_NE(after, before);
    EXPECT_TRUE(store_->New(before).session.isNew) << "the old row is gone";
    EXPECT_TRUE(StoredContext(browser).UserId != 0) << "the authorization carries over";
    // The planted copy names nothing: no context, no user session.
    EXPECT_EQ(planted.Get("/auth/consent").status, 500);
    EXPECT_EQ(planted.Get("/auth/otp").status, 500);
  }
}

// At level 2 a one-time password is asked only of a user who has one; level 3 sends even the user
// without one to the code page, where enrolment happens.
TEST_F(AuthPwdTest, TheTargetLevelDecidesWhetherAOneTimePasswordFollows) {
  const data::User enrolled = AddUser("enrolled@example.com", true, /*otpEnabled=*/true);
  const data::User plain = AddUser("plain@example.com", true);
  const struct {
    const char* client;
    const data::User* user;
    const char* next;
  } cases[] = {
      {"level2-client", &plain, "/auth/consent"},
      {"level2-client", &enrolled, "/auth/otp"},
      {"level3-client", &plain, "/auth/otp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.user->Email);
    Browser browser(*server_);
    HttpResponse res = SignIn(browser, c.user->Email, {{"client_id", c.client}});
    EXPECT_EQ(res.Header("Location"), BaseUrl(c.next));
    const core::AuthContext context = StoredContext(browser);
    EXPECT_EQ(context.UserId, c.user->Id);
    // The expected state follows from the expected page. Row one ends at consent, so the context
    // is complete at level 2 and a user session exists; the other two end at the code page with an
    // empty level and no session. The fixed kAcrLevel2 holds because the one complete row uses
    // level2-client, so a new complete row at another level needs its own expected value.
    const bool complete = std::string(c.next) == "/auth/consent";
    EXPECT_EQ(context.AuthCompleted, complete);
    EXPECT_EQ(context.AcrLevel, complete ? std::string(data::kAcrLevel2) : "");
    // No user session until the sign-in is complete.
    EXPECT_EQ(StoredSessionValue(browser, "SessionIdentifier").empty(), !complete);
  }
}

}  // namespace
}  // namespace quillora::testing
