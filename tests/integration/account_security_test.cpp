// The account area's security pages through the real server: changing the password, enrolling
// and removing the one-time password, and the consent and session lists with their JSON
// revocations, which touch only what belongs to the signed-in user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "common/time_format.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "integration/console_fixture.hpp"
#include "security/base32.hpp"
#include "security/crypto.hpp"
#include "security/totp.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAccountScope = "openid authserver:manage-account";
// SetUp stores the hash of this password for ann, so it is the one right answer wherever a test
// posts her current password.
constexpr const char* kOldPassword = "old-password";

// A message as the page writes it: apostrophes are escaped like every other value.
std::string Escaped(std::string text) {
  // The inserted text holds no apostrophe, so the search moves on and the loop ends; a message
  // without apostrophes passes through unchanged.
  for (auto at = text.find('\''); at != std::string::npos; at = text.find('\'', at)) {
    text.replace(at, 1, "&apos;");
  }
  return text;
}

class AccountSecurityTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because the lines below change its settings and its
    // stored user.
    ConsoleFixture::SetUp();
    log::SetAuditEnabled(true);
    // The Low policy makes the password cases predictable: "abcde" is refused for its length,
    // while "new-password" needs no digits or capitals to pass.
    settings_.PasswordPolicy = data::PasswordPolicy::Low;
    ASSERT_TRUE(db_->SaveSettings(settings_));
    data::User ann = Reload(ann_);
    // The hash goes into the stored row alone; ann_ in memory keeps its old one, so tests compare
    // against Reload(ann_).
    ann.PasswordHash = *security::HashPassword(kOldPassword);
    ASSERT_TRUE(db_->SaveUser(ann));
  }
  void TearDown() override { log::SetAuditEnabled(false); }

  // A browser signed in as `user` whose HTTP session is bound to the user session `sid`.
  Browser SignedIn(const data::User& user, const std::string& sid = "sid-1") {
    // The same sid goes into the tokens and into the session's SessionIdentifier, which ties the
    // browser to one user session. A stored user session for that sid exists afterwards: the
    // session tests look up its id and count it among ann's sessions. Two browsers of one user
    // therefore need different sids.
    Browser browser(*server_);
    browser.SetCookie("quillora",
                      BrowserSession({{"Jwt", server::ToSessionValue(Mint(user, kAccountScope,
                                                                          "urn:quillora:pwd:"
                                                                          "otp_ifpossible",
                                                                          sid))},
                                      {"SessionIdentifier", sid}}));
    return browser;
  }

  data::User Reload(const data::User& user) { return db_->GetUserById(user.Id).value().value(); }

  // The page script's call: JSON body, the CSRF token of `page` in the header.
  HttpResponse PostJson(Browser& browser, const std::string& path, const std::string& page,
                        const std::string& body) {
    // The raw string uses the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    static const std::regex field(R"re(name="csrf_token" value="([^"]*)")re");
    std::smatch m;
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed match the call
    // goes on with an empty token header, thanks to the size check below.
    EXPECT_TRUE(std::regex_search(page, m, field)) << "no CSRF field on the page";
    // The request goes out through Post and not through the browser, so its cookies are copied in
    // by hand. For the same reason cookies set by the response do not reach the browser; what it
    // sees next depends on the server's state.
    const std::string cookie = "quillora=" + browser.Cookie("quillora") +
                               "; quillora_csrf=" + browser.Cookie("quillora_csrf");
    return Post(server_->Url(path), body,
                {{"Cookie", cookie},
                 {"Content-Type", "application/json"},
                 {"X-Requested-With", "XMLHttpRequest"},
                 {"X-CSRF-Token", m.size() > 1 ? m[1].str() : ""}});
  }

  std::string CodeAt(const std::string& secretBase32, std::chrono::seconds offset = {}) {
    // The time comes from the fixture's clock, which the server shares, so a code stays valid
    // however long the test takes. The offset moves to another time step: 90 seconds is three
    // steps of 30 ahead.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch() + offset)
            .count();
    return *security::GenerateTotp(*security::Base32Decode(secretBase32), now);
  }

  data::UserConsent SaveConsent(const data::User& user, const data::Client& client,
                                const std::string& scope) {
    data::UserConsent consent;
    consent.UserId = user.Id;
    consent.ClientId = client.Id;
    consent.Scope = scope;
    consent.GrantedAt = clock_->Now();
    // EXPECT_TRUE is used because the function returns a value. The tests put the returned
    // consent's Id into their requests, so the save has to fill it in.
    EXPECT_TRUE(db_->SaveUserConsent(consent));
    return consent;
  }
};

TEST_F(AccountSecurityTest, ChangePasswordRefusesInOrderAndKeepsTheOldPassword) {
  // One byte over the limit of 72.
  const std::string tooLong(73, 'a');
  struct Case {
    const char* name;
    std::string current, next, confirmation, message;
  };
  // The cases follow the order of the checks, and each gets past the ones before it. "x" and "y"
  // are too short and also differ, yet the wrong current password is the message expected. Blanks
  // alone count as missing, even when both new fields agree. "abcde" has five characters, one
  // below the minimum.
  const Case cases[] = {
      {"current blank", "   ", "new-password", "new-password", "Current password is required."},
      // A wrong current password is refused before anything about the new one is said.
      {"current wrong", "wrong", "x", "y",
       "Authentication failed. Check your current password and try again."},
      {"new blank", kOldPassword, "  ", "  ", "New password is required."},
      {"confirmation differs", kOldPassword, "new-password", "new-passwort",
       "The new password confirmation does not match the password."},
      {"policy", kOldPassword, "abcde", "abcde",
       "The minimum length for the password is 6 characters"},
      {"over 72 bytes", kOldPassword, tooLong, tooLong,
       "The password cannot be longer than 72 bytes."},
  };
  Browser browser = SignedIn(ann_);
  ASSERT_EQ(browser.Get("/account/change-password").status, 200);
  const std::string hashBefore = Reload(ann_).PasswordHash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse page =
        browser.PostForm("/account/change-password", {{"currentPassword", c.current},
                                                      {"newPassword", c.next},
                                                      {"newPasswordConfirmation", c.confirmation}});
    // A successful change also answers 200 on this page, so the status proves little here; the
    // message, the missing success text and the unchanged hash tell a refusal from a change.
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(Escaped(c.message)));
    EXPECT_THAT(page.body, Not(HasSubstr("Your password was changed.")));
    EXPECT_EQ(Reload(ann_).PasswordHash, hashBefore);
  }
}

TEST_F(AccountSecurityTest, ChangePasswordStoresTheNewHashAndDropsAPendingResetCode) {
  LogCapture logs(LogCapture::Audit::On);
  // A reset code is left pending so that the test can see the change remove both the code and its
  // time of issue.
  data::User ann = Reload(ann_);
  ann.ForgotPasswordCodeEncrypted = "pending-code";
  ann.ForgotPasswordCodeIssuedAt = clock_->Now();
  ASSERT_TRUE(db_->SaveUser(ann));

  Browser browser = SignedIn(ann_);
  ASSERT_EQ(browser.Get("/account/change-password").status, 200);
  // The new password begins and ends with a blank. Passwords must be stored as typed, without
  // trimming, and the hash check below verifies against the blanks too.
  const HttpResponse page =
      browser.PostForm("/account/change-password", {{"currentPassword", kOldPassword},
                                                    {"newPassword", " new password "},
                                                    {"newPasswordConfirmation", " new password "}});
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Your password was changed."));

  ann = Reload(ann_);
  EXPECT_TRUE(security::VerifyPasswordHash(ann.PasswordHash, " new password "));
  EXPECT_FALSE(security::VerifyPasswordHash(ann.PasswordHash, kOldPassword));
  EXPECT_EQ(ann.ForgotPasswordCodeEncrypted, "");
  EXPECT_FALSE(ann.ForgotPasswordCodeIssuedAt.has_value());
  EXPECT_TRUE(
      logs.Contains(R"(audit: changed_password; details: {"loggedInUser":"subject-ann","userId":)" +
                    std::to_string(ann.Id) + "}"));
  // The browser stays signed in.
  EXPECT_EQ(browser.Get("/account/change-password").status, 200);
}

TEST_F(AccountSecurityTest, OtpEnrolmentChecksPasswordThenCodeAgainstThePendingSecret) {
  LogCapture logs(LogCapture::Audit::On);
  Browser browser = SignedIn(ann_);
  const HttpResponse first = browser.Get("/account/otp");
  ASSERT_EQ(first.status, 200) << first.body;
  // Opening the page while OTP is off creates a secret and keeps it in the HTTP session; it is not
  // on the user yet. The test reads it from the session cookie to compute codes as an
  // authenticator app would.
  const std::string secret =
      std::get<std::string>(SessionValues(browser.Cookie("quillora")).at("OTPSecret"));
  // Base32 carries five bits per character, so 32 characters hold 160 bits, or 20 bytes.
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_THAT(first.body, HasSubstr(secret));
  EXPECT_THAT(first.body, HasSubstr("data:image/png;base64,"));

  struct Case {
    const char* name;
    std::string password, otp, message;
  };
  // The wrong password comes with a right code, so the password must be checked first. That
  // attempt must not use up the code either: the clock stands still, and the successful post below
  // sends the same one. The code from 90 seconds ahead lies three steps away, beyond what the
  // server accepts.
  const Case cases[] = {
      {"wrong password", "wrong", CodeAt(secret),
       "Authentication failed. Check your password and try again."},
      {"no code", kOldPassword, "", "OTP code is required."},
      {"wrong code", kOldPassword, CodeAt(secret, std::chrono::seconds(90)),
       "Incorrect OTP Code. OTP codes are time-sensitive and change every 30 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse page =
        browser.PostForm("/account/otp", {{"password", c.password}, {"otp", c.otp}});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(Escaped(c.message)));
    // The same pending secret is shown again.
    EXPECT_THAT(page.body, HasSubstr(secret));
    EXPECT_FALSE(Reload(ann_).OTPEnabled);
  }

  // Success is a redirect, unlike the refusals, which show the page again with 200.
  const HttpResponse enrolled =
      browser.PostForm("/account/otp", {{"password", kOldPassword}, {"otp", CodeAt(secret)}});
  ASSERT_EQ(enrolled.status, 302) << enrolled.body;
  EXPECT_EQ(enrolled.Header("Location"), server_->Url("/account/otp"));
  const data::User ann = Reload(ann_);
  EXPECT_TRUE(ann.OTPEnabled);
  EXPECT_EQ(ann.OTPSecret, secret);
  EXPECT_TRUE(
      logs.Contains(R"(audit: enrolled_otp; details: {"loggedInUser":"subject-ann","userId":)" +
                    std::to_string(ann.Id) + "}"));
  // The wrong code above must not appear in the log under this name.
  EXPECT_FALSE(logs.Contains("auth_failed_otp"));
  // The secret has moved to the user, so the pending copy must leave the session, and the page no
  // longer reveals it.
  EXPECT_EQ(SessionValues(browser.Cookie("quillora")).count("OTPSecret"), 0u);
  const HttpResponse page = browser.Get("/account/otp");
  EXPECT_THAT(page.body, HasSubstr("Two-step verification is on"));
  EXPECT_THAT(page.body, Not(HasSubstr(secret)));
}

TEST_F(AccountSecurityTest, OtpEnrolmentWithoutAPendingSecretOrWithAUsedCodeIsRefused) {
  Browser browser = SignedIn(ann_);
  // This page is opened in place of the OTP page on purpose: visiting /account/otp would create a
  // pending secret, and the case needs a session without one.
  ASSERT_EQ(browser.Get("/account/change-password").status, 200);
  // Twenty bytes give a well-formed secret of 32 characters, but the server holds no pending
  // secret to check its code against.
  const std::string anySecret = security::Base32Encode(std::string(20, 'k'));
  const HttpResponse none =
      browser.PostForm("/account/otp", {{"password", kOldPassword}, {"otp", CodeAt(anySecret)}});
  EXPECT_EQ(none.status, 200);
  EXPECT_THAT(none.body, HasSubstr("Incorrect OTP Code."));
  EXPECT_FALSE(Reload(ann_).OTPEnabled);

  // A code of a step already accepted for this user (say at sign-in) is not accepted again.
  ASSERT_EQ(browser.Get("/account/otp").status, 200);
  const std::string secret =
      std::get<std::string>(SessionValues(browser.Cookie("quillora")).at("OTPSecret"));
  data::User ann = Reload(ann_);
  // The step is the Unix time divided by 30. At 2024-05-01 12:00 UTC that is 1714564800 / 30 =
  // 57152160, the very step CodeAt uses below, so password and code are right and the used step is
  // the sole reason to refuse.
  ann.OTPLastAcceptedStep = ConsoleFixture::kNow / 30;
  ASSERT_TRUE(db_->SaveUser(ann));
  const HttpResponse replay =
      browser.PostForm("/account/otp", {{"password", kOldPassword}, {"otp", CodeAt(secret)}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_THAT(replay.body, HasSubstr("Incorrect OTP Code."));
  EXPECT_FALSE(Reload(ann_).OTPEnabled);
}

TEST_F(AccountSecurityTest, OtpRemovalNeedsThePassword) {
  data::User ann = Reload(ann_);
  ann.OTPEnabled = true;
  ann.OTPSecret = security::Base32Encode(std::string(20, 'k'));
  ASSERT_TRUE(db_->SaveUser(ann));

  Browser browser = SignedIn(ann_);
  const HttpResponse page = browser.Get("/account/otp");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Two-step verification is on"));
  // With OTP already on, opening the page must not start a new enrolment.
  EXPECT_EQ(SessionValues(browser.Cookie("quillora")).count("OTPSecret"), 0u);

  // The form has no code field here. The same address enrols or removes depending on whether the
  // user has OTP on, and removal asks for the password alone.
  const HttpResponse refused = browser.PostForm("/account/otp", {{"password", "wrong"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("Authentication failed. Check your password and try again."));
  EXPECT_TRUE(Reload(ann_).OTPEnabled);

  const HttpResponse removed = browser.PostForm("/account/otp", {{"password", kOldPassword}});
  ASSERT_EQ(removed.status, 302);
  EXPECT_EQ(removed.Header("Location"), server_->Url("/account/otp"));
  ann = Reload(ann_);
  EXPECT_FALSE(ann.OTPEnabled);
  // The secret goes together with the flag, so a later enrolment starts from a new one.
  EXPECT_EQ(ann.OTPSecret, "");
}

TEST_F(AccountSecurityTest, ConsentsListOnlyTheUsersOwnAndRevokeOnlyThose) {
  LogCapture logs(LogCapture::Audit::On);
  data::Client app = SaveClient("photo-app", std::string(60, 'p'), {"https://app.example/cb"});
  app.Description = "Photos <b>app</b>";
  ASSERT_TRUE(db_->UpdateClientSettings(app));
  // Both users consent to the same client but with different scopes, so the scope text on the page
  // tells whose consent is listed.
  const data::UserConsent annConsent = SaveConsent(ann_, app, "openid email");
  const data::UserConsent rootConsent = SaveConsent(root_, app, "openid profile");

  Browser browser = SignedIn(ann_);
  const HttpResponse page = browser.Get("/account/manage-consents");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr(R"(data-consent-client="photo-app")"));
  EXPECT_THAT(page.body, HasSubstr("Photos &lt;b&gt;app&lt;/b&gt;"));
  EXPECT_THAT(page.body, HasSubstr("openid email"));
  EXPECT_THAT(page.body, HasSubstr(FormatRfc1123(clock_->Now())));
  EXPECT_THAT(page.body, Not(HasSubstr("openid profile")));

  struct Case {
    const char* name;
    std::string body;
  };
  // The first body names a consent that exists but belongs to root. The "text" case uses ann's own
  // id, so it is refused purely for being a string and not a number.
  const Case refused[] = {
      {"another user's consent", R"({"consentId":)" + std::to_string(rootConsent.Id) + "}"},
      {"no id", "{}"},
      {"zero", R"({"consentId":0})"},
      {"text", R"({"consentId":")" + std::to_string(annConsent.Id) + R"("})"},
      {"not JSON", "consentId=1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = PostJson(browser, "/account/manage-consents", page.body, c.body);
    EXPECT_EQ(res.status, 500);
    EXPECT_THAT(res.body, HasSubstr(R"("error":"server_error")"));
  }
  // The response just says server_error; the log is where the consent and the user who asked for
  // it are named.
  EXPECT_TRUE(logs.Contains("unable to revoke consent with id " + std::to_string(rootConsent.Id) +
                            " because it doesn't belong to user id " + std::to_string(ann_.Id)));
  // Both counts are taken before the valid revocation, to show that the refused calls deleted
  // nothing for either user.
  EXPECT_EQ(db_->GetConsentsByUserId(root_.Id)->size(), 1u);
  EXPECT_EQ(db_->GetConsentsByUserId(ann_.Id)->size(), 1u);

  const HttpResponse revoked = PostJson(browser, "/account/manage-consents", page.body,
                                        R"({"consentId":)" + std::to_string(annConsent.Id) + "}");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // The line break at the end belongs to the JSON body and is compared as well.
  EXPECT_EQ(revoked.body, "{\"Success\":true}\n");
  EXPECT_TRUE(db_->GetConsentsByUserId(ann_.Id)->empty());
  EXPECT_TRUE(logs.Contains(
      R"(audit: deleted_user_consent; details: {"consentId":)" + std::to_string(annConsent.Id) +
      R"(,"loggedInUser":"subject-ann","userId":)" + std::to_string(ann_.Id) + "}"));
  EXPECT_THAT(browser.Get("/account/manage-consents").body,
              HasSubstr("You have not given consent to any application."));
}

TEST_F(AccountSecurityTest, SessionsListTheLiveOnesNewestFirstAndMarkThisBrowser) {
  data::Client app = SaveClient("photo-app", std::string(60, 'p'), {"https://app.example/cb"});
  // Idle longer than the timeout: still stored, not listed.
  data::UserSession idle = SaveUserSession("sid-idle", ann_, {app});
  SaveUserSession("sid-root", root_, {app});
  // The order matters: sessions saved before this step are now an hour and a second old, while
  // those of this browser and "sid-other" begin after it and count as live.
  clock_->Advance(std::chrono::seconds(3601));
  Browser browser = SignedIn(ann_, "sid-1");
  data::UserSession other = SaveUserSession("sid-other", ann_, {app, systemClient_});
  other.IpAddress = "203.0.113.7";
  other.DeviceName = "Firefox 120";
  other.DeviceType = "Desktop";
  other.DeviceOS = "Linux";
  ASSERT_TRUE(db_->UpdateUserSession(other));
  const TimePoint otherStarted = clock_->Now();
  // Ninety seconds later the page must give the age of the other session as "1m30s ago".
  clock_->Advance(std::chrono::seconds(90));

  const HttpResponse page = browser.Get("/account/sessions");
  ASSERT_EQ(page.status, 200) << page.body;
  // The rows are compared by their position in the HTML: "sid-other" was saved after this
  // browser's session, so its row must come first.
  const auto current = page.body.find(R"(data-current-session)");
  // The closing quote is part of the search text; without it, id 1 would also match a row with id
  // 12.
  const auto otherRow =
      page.body.find(R"(data-user-session-id=")" + std::to_string(other.Id) + "\"");
  ASSERT_NE(current, std::string::npos);
  ASSERT_NE(otherRow, std::string::npos);
  EXPECT_LT(otherRow, current) << "newest first";
  EXPECT_THAT(page.body,
              Not(HasSubstr(R"(data-user-session-id=")" + std::to_string(idle.Id) + "\"")));
  // Idle, this browser's and the other session are all still stored: the page leaves the idle one
  // out without deleting it. Root's session is not in this count.
  EXPECT_EQ(db_->GetUserSessionsByUserId(ann_.Id)->size(), 3u);
  EXPECT_THAT(page.body, HasSubstr("Firefox 120"));
  EXPECT_THAT(page.body, HasSubstr("Desktop - Linux"));
  EXPECT_THAT(page.body, HasSubstr("203.0.113.7"));
  EXPECT_THAT(page.body, HasSubstr(FormatRfc1123(otherStarted)));
  EXPECT_THAT(page.body, HasSubstr("1m30s ago"));
  EXPECT_THAT(page.body, HasSubstr(R"(data-session-client>photo-app<)"));
  EXPECT_THAT(page.body, HasSubstr(R"(data-session-client>system-website<)"));
}

TEST_F(AccountSecurityTest, EndingSessionsTouchesOnlyTheUsersOwnAndTheCurrentOneSignsOut) {
  LogCapture logs(LogCapture::Audit::On);
  Browser browser = SignedIn(ann_, "sid-1");
  Browser laptop = SignedIn(ann_, "sid-laptop");
  SaveUserSession("sid-root", root_, {systemClient_});
  // The lookup unwraps a session that must exist, so an id has to be fetched before that session
  // is ended.
  const auto idOf = [&](const std::string& sid) {
    return db_->GetUserSessionBySessionIdentifier(sid).value().value().Id;
  };
  const HttpResponse page = browser.Get("/account/sessions");
  ASSERT_EQ(page.status, 200);

  const HttpResponse foreign =
      PostJson(browser, "/account/sessions", page.body,
               R"({"userSessionId":)" + std::to_string(idOf("sid-root")) + "}");
  // Root's session exists, so the refusal is about who owns it; the check after next confirms that
  // it is still stored.
  EXPECT_EQ(foreign.status, 500);
  EXPECT_THAT(foreign.body, HasSubstr(R"("error":"server_error")"));
  EXPECT_TRUE(db_->GetUserSessionBySessionIdentifier("sid-root").value().has_value());
  EXPECT_EQ(PostJson(browser, "/account/sessions", page.body, R"({"userSessionId":0})").status,
            500);

  // Ending the laptop's session signs the laptop out; this browser carries on.
  const data::Id laptopId = idOf("sid-laptop");
  const HttpResponse ended = PostJson(browser, "/account/sessions", page.body,
                                      R"({"userSessionId":)" + std::to_string(laptopId) + "}");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body, "{\"Success\":true}\n");
  EXPECT_TRUE(logs.Contains(
      R"(audit: deleted_user_session; details: {"loggedInUser":"subject-ann","userSessionId":)" +
      std::to_string(laptopId) + "}"));
  // The laptop still sends its old cookie with tokens in it. The redirect shows that the server
  // asks for the stored user session as well and does not rely on the cookie alone.
  const HttpResponse laptopNext = laptop.Get("/account/sessions");
  EXPECT_EQ(laptopNext.status, 302);
  EXPECT_THAT(laptopNext.Header("Location"), HasSubstr("/auth/authorize?"));
  EXPECT_EQ(browser.Get("/account/sessions").status, 200);

  // The CSRF token of the first page still works after the earlier calls. Ending the session one
  // is using is allowed and answers 200; the sign-out shows on the next request, which is
  // redirected.
  const HttpResponse own = PostJson(browser, "/account/sessions", page.body,
                                    R"({"userSessionId":)" + std::to_string(idOf("sid-1")) + "}");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(browser.Get("/account/sessions").status, 302);
}

}  // namespace
}  // namespace quillora::testing
