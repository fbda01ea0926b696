// The one-time-password step over HTTP: the code page and its time windows, enrolment with the
// secret shown on the page, and what a successful step leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "integration/front_channel_fixture.hpp"
#include "security/base32.hpp"
#include "security/totp.hpp"
#include "server/session_middleware.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Base32 of "12345678901234567890", the RFC 6238 test secret.
constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::string_view kIncorrect = "Incorrect OTP Code. OTP codes are time-sensitive";

class AuthOtpTest : public FrontChannelTest {
 protected:
  std::string Code(std::string_view secretBase32, int stepsFromNow = 0) {
    auto raw = security::Base32Decode(secretBase32);
    EXPECT_TRUE(raw);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count() +
        stepsFromNow * security::kTotpPeriodSeconds;
    auto code = security::GenerateTotp(*raw, now);
    EXPECT_TRUE(code);
    return code ? *code : "";
  }

  // A browser that has passed the password step of `user` for `client`.
  Browser AfterPassword(const data::User& user, const data::Client& client,
                        std::string_view acrValues = "") {
    Browser browser(*server_);
    core::AuthContext context = Context(client, "openid");
    context.UserId = user.Id;
    context.RequestedAcrValues = std::string(acrValues);
    BeginAuthorization(browser, context);
    return browser;
  }

  data::Client client_ = AddClient("app", false);
};

TEST_F(AuthOtpTest, EnrolledUserCodeWindows) {
  int index = 0;
  const struct {
    const char* what;
    int steps;
    const char* before;
    const char* after;
    bool accepted;
  } cases[] = {
      {"current step", 0, "", "", true},
      {"previous step", -1, "", "", true},
      {"next step", 1, "", "", true},
      {"surrounding blanks are trimmed", 0, "  ", "\t", true},
      {"two steps back", -2, "", "", false},
      {"two steps ahead", 2, "", "", false},
  };
  for (const auto& c : cases) {
    // A user of its own per case: each code is accepted once.
    const data::User user =
        AddUser("ana" + std::to_string(++index) + "@example.com", std::string(kSecret));
    Browser browser = AfterPassword(user, client_);
    HttpResponse page = browser.Get("/auth/otp");
    ASSERT_EQ(page.status, 200) << c.what << page.body;
    EXPECT_THAT(page.body, HasSubstr("Two-step verification")) << c.what;
    EXPECT_THAT(page.body, Not(HasSubstr("secret-key"))) << c.what;

    const std::string code = c.before + Code(kSecret, c.steps) + c.after;
    const std::string cookieBefore = browser.Cookie("quillora");
    HttpResponse res = browser.PostForm("/auth/otp", {{"otp", code}});
    if (c.accepted) {
      EXPECT_EQ(res.status, 302) << c.what << res.body;
      EXPECT_EQ(res.Header("Location"), server_->Url("/auth/consent")) << c.what;
      // Signed in under a new session id; the old cookie names nothing any more.
      EXPECT_NE(browser.Cookie("quillora"), cookieBefore) << c.what;
      EXPECT_TRUE(store_->New(cookieBefore).session.isNew) << c.what;
    } else {
      EXPECT_EQ(res.status, 200) << c.what;
      EXPECT_THAT(res.body, HasSubstr(kIncorrect)) << c.what;
    }
  }
}

TEST_F(AuthOtpTest, MalformedEntriesAreRefused) {
  const data::User user = AddUser("ana@example.com", std::string(kSecret));
  const std::string good = Code(kSecret);
  const struct {
    std::string otp;
    std::string_view message;
  } cases[] = {
      {"", "OTP code is required."},
      {good.substr(0, 5), kIncorrect},
      {good + "0", kIncorrect},
      {good.substr(0, 3) + " " + good.substr(3), kIncorrect},
  };
  Browser browser = AfterPassword(user, client_);
  ASSERT_EQ(browser.Get("/auth/otp").status, 200);
  for (const auto& c : cases) {
    HttpResponse res = browser.PostForm("/auth/otp", {{"otp", c.otp}});
    EXPECT_EQ(res.status, 200) << "'" << c.otp << "'";
    EXPECT_THAT(res.body, HasSubstr(c.message)) << "'" << c.otp << "'";
    // The code page again, with a fresh CSRF field for the next try.
    EXPECT_THAT(res.body, HasSubstr("name=\"csrf_token\""));
  }
  // A few wrong tries cost nothing: the right code still passes afterwards.
  EXPECT_EQ(browser.PostForm("/auth/otp", {{"otp", good}}).status, 302);
}

TEST_F(AuthOtpTest, EnrolmentAtLevelThreeThenConsent) {
  const data::User user = AddUser("bea@example.com");
  Browser browser = AfterPassword(user, client_, data::kAcrLevel3);

  HttpResponse first = browser.Get("/auth/otp");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_THAT(first.body, HasSubstr("id=\"secret-key\""));
  // The page shows the secret: never kept in a cache, never framed.
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  EXPECT_EQ(first.Header("X-Frame-Options"), "DENY");
  auto secretOf = [](const std::string& body) {
    const auto start = body.find('>', body.find("id=\"secret-key\"")) + 1;
    return body.substr(start, body.find('<', start) - start);
  };
  const std::string oldSecret = secretOf(first.body);
  EXPECT_EQ(oldSecret.size(), 32u);
  EXPECT_THAT(first.body, HasSubstr("src=\"data:image/png;base64,iVBORw0KGgo"));

  // Reloading draws a new secret; the first one no longer enrols.
  HttpResponse second = browser.Get("/auth/otp");
  const std::string secret = secretOf(second.body);
  EXPECT_NE(secret, oldSecret);
  HttpResponse stale = browser.PostForm("/auth/otp", {{"otp", Code(oldSecret)}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_THAT(stale.body, HasSubstr(kIncorrect));
  EXPECT_THAT(stale.body, HasSubstr(secret)) << "a failed post shows the pending enrolment again";
  auto unchanged = db_->GetUserById(user.Id);
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_FALSE((*unchanged)->OTPEnabled);

  HttpResponse done = browser.PostForm("/auth/otp", {{"otp", Code(secret)}});
  ASSERT_EQ(done.status, 302) << done.body;
  auto enrolled = db_->GetUserById(user.Id);
  ASSERT_TRUE(enrolled && *enrolled);
  EXPECT_TRUE((*enrolled)->OTPEnabled);
  EXPECT_EQ((*enrolled)->OTPSecret, secret);

  auto sessions = db_->GetUserSessionsByUserId(user.Id);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const data::UserSession& us = (*sessions)[0];
  EXPECT_EQ(us.AuthMethods, "pwd otp");
  EXPECT_EQ(us.AcrLevel, data::kAcrLevel3);

  // The consent step sees the completed context and the browser's new user session.
  HttpResponse consent = browser.Get("/auth/consent");
  ASSERT_EQ(consent.status, 302) << consent.body;
  const auto params = RedirectParams(consent);
  auto code = StoredCode(params.at("code"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->AcrLevel, data::kAcrLevel3);
  EXPECT_EQ(code->AuthMethods, "pwd otp");
  EXPECT_EQ(code->SessionIdentifier, us.SessionIdentifier);
  EXPECT_EQ(code->AuthenticatedAt, clock_->Now());
  EXPECT_EQ(code->UserId, user.Id);

  // The next sign-in, in the next time step, asks the enrolled user for a code instead.
  clock_->Advance(std::chrono::seconds(security::kTotpPeriodSeconds));
  Browser again = AfterPassword(user, client_);
  HttpResponse codePage = again.Get("/auth/otp");
  EXPECT_THAT(codePage.body, Not(HasSubstr("secret-key")));
  EXPECT_EQ(again.PostForm("/auth/otp", {{"otp", Code(secret)}}).status, 302);
}

TEST_F(AuthOtpTest, EachTimeStepIsAcceptedOnce) {
  const data::User user = AddUser("ana@example.com", std::string(kSecret));
  const std::string code = Code(kSecret);
  Browser first = AfterPassword(user, client_);
  ASSERT_EQ(first.Get("/auth/otp").status, 200);
  ASSERT_EQ(first.PostForm("/auth/otp", {{"otp", code}}).status, 302);

  // The same code, or one of an earlier step, in a second sign-in is refused.
  for (const std::string& replayed : {code, Code(kSecret, -1)}) {
    Browser second = AfterPassword(user, client_);
    ASSERT_EQ(second.Get("/auth/otp").status, 200);
    HttpResponse res = second.PostForm("/auth/otp", {{"otp", replayed}});
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr(kIncorrect));
  }
  // The next step's code is new.
  clock_->Advance(std::chrono::seconds(security::kTotpPeriodSeconds));
  Browser third = AfterPassword(user, client_);
  ASSERT_EQ(third.Get("/auth/otp").status, 200);
  EXPECT_EQ(third.PostForm("/auth/otp", {{"otp", Code(kSecret)}}).status, 302);
}

TEST_F(AuthOtpTest, WrongCodesMakeFurtherCodesWaitLongerEachTime) {
  const data::User user = AddUser("ana@example.com", std::string(kSecret));
  const std::string good = Code(kSecret);
  const std::string wrong = good.substr(0, 5) + (good[5] == '0' ? "1" : "0");
  Browser browser = AfterPassword(user, client_);
  ASSERT_EQ(browser.Get("/auth/otp").status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(browser.PostForm("/auth/otp", {{"otp", wrong}}).body, HasSubstr(kIncorrect));
  }
  // Answered at once, even for the right code, with the time to wait.
  const char* kWait = "Too many incorrect codes. Please wait ";
  HttpResponse waiting = browser.PostForm("/auth/otp", {{"otp", good}});
  EXPECT_EQ(waiting.status, 200);
  EXPECT_THAT(waiting.body, HasSubstr(std::string(kWait) + "2 seconds before trying again."));
  // Another browser (the attacker's second try) waits just the same.
  Browser other = AfterPassword(user, client_);
  ASSERT_EQ(other.Get("/auth/otp").status, 200);
  EXPECT_THAT(other.PostForm("/auth/otp", {{"otp", wrong}}).body, HasSubstr(kWait));

  clock_->Advance(std::chrono::seconds(2));
  EXPECT_THAT(browser.PostForm("/auth/otp", {{"otp", wrong}}).body, HasSubstr(kIncorrect));
  EXPECT_THAT(browser.PostForm("/auth/otp", {{"otp", good}}).body,
              HasSubstr(std::string(kWait) + "4 seconds before trying again."));
  // No permanent lock: once the wait is over the right code signs in.
  clock_->Advance(std::chrono::seconds(4));
  EXPECT_EQ(browser.PostForm("/auth/otp", {{"otp", good}}).status, 302);
}

TEST_F(AuthOtpTest, PostWithoutEnrolmentPageChangesNothing) {
  // The CSRF token comes from another sign-in's code page; then a fresh HTTP session.
  Browser browser = AfterPassword(AddUser("ana@example.com", std::string(kSecret)), client_);
  ASSERT_EQ(browser.Get("/auth/otp").status, 200);
  const data::User user = AddUser("cem@example.com");
  core::AuthContext context = Context(client_, "openid");
  context.UserId = user.Id;
  BeginAuthorization(browser, context);
  HttpResponse res = browser.PostForm("/auth/otp", {{"otp", Code(kSecret)}});
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr(kIncorrect));
  EXPECT_THAT(res.body, Not(HasSubstr("secret-key")));
  auto stored = db_->GetUserById(user.Id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->OTPEnabled);
  EXPECT_TRUE((*stored)->OTPSecret.empty());
}

TEST_F(AuthOtpTest, DisabledUserIsStoppedAfterTheCode) {
  data::User user = AddUser("dan@example.com", std::string(kSecret));
  user.Enabled = false;
  ASSERT_TRUE(db_->SaveUser(user));
  Browser browser = AfterPassword(user, client_);
  ASSERT_EQ(browser.Get("/auth/otp").status, 200);
  HttpResponse res = browser.PostForm("/auth/otp", {{"otp", Code(kSecret)}});
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("Your account is disabled."));
  auto sessions = db_->GetUserSessionsByUserId(user.Id);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

TEST_F(AuthOtpTest, BrokenFlowsShowTheErrorPage) {
  // No context at all, and a context that never passed the password step.
  Browser none(*server_);
  EXPECT_EQ(none.Get("/auth/otp").status, 500);
  Browser noUser(*server_);
  BeginAuthorization(noUser, Context(client_, "openid"));
  EXPECT_EQ(noUser.Get("/auth/otp").status, 500);
}

}  // namespace
}  // namespace quillora::testing

namespace quillora::testing {
namespace {

class AuthOtpFlowTest : public AuthFlowTest {};

// The whole front channel: authorize, password, enrolment at level 3, consent, the code at the
// client.
TEST_F(AuthOtpFlowTest, SignInWithEnrolmentEndsWithACodeAtTheClient) {
  const data::User user = AddUser("otp-flow@example.com", true);
  Browser browser(*server_);
  HttpResponse pwd = SignIn(browser, user.Email, {{"client_id", "level3-client"}});
  ASSERT_EQ(pwd.status, 302) << pwd.body;
  ASSERT_EQ(pwd.Header("Location"), BaseUrl("/auth/otp"));

  HttpResponse page = browser.Get("/auth/otp");
  ASSERT_EQ(page.status, 200) << page.body;
  const auto start = page.body.find('>', page.body.find("id=\"secret-key\"")) + 1;
  const std::string secret = page.body.substr(start, page.body.find('<', start) - start);
  auto raw = security::Base32Decode(secret);
  ASSERT_TRUE(raw);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  HttpResponse otp = browser.PostForm("/auth/otp", {{"otp", *security::GenerateTotp(*raw, now)}});
  ASSERT_EQ(otp.status, 302) << otp.body;
  ASSERT_EQ(otp.Header("Location"), BaseUrl("/auth/consent"));

  HttpResponse consent = browser.Get("/auth/consent");
  ASSERT_EQ(consent.status, 302) << consent.body;
  const std::string location = consent.Header("Location");
  EXPECT_EQ(location.rfind("https://client.example/callback?", 0), 0u) << location;
  const auto params = RedirectParams(consent);
  EXPECT_EQ(params.at("state"), "af0ifjsldkj");
  EXPECT_EQ(params.at("tenant"), "7");
  auto hash = security::HashString(params.at("code"));
  ASSERT_TRUE(hash);
  auto code = db_->GetCodeByCodeHash(*hash, false);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ((*code)->AcrLevel, data::kAcrLevel3);
  EXPECT_EQ((*code)->AuthMethods, "pwd otp");
  EXPECT_EQ((*code)->Scope, "openid email") << "the permission the user lacks is dropped";
  EXPECT_EQ((*code)->SessionIdentifier, StoredSessionValue(browser, "SessionIdentifier"));
}

}  // namespace
}  // namespace quillora::testing
