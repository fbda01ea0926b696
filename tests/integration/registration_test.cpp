// Registration, activation and password reset through the real server: the form's refusals, the
// pre-registration and its activation link, the reset link with its resend wait, and the
// lifetimes of both links on an injected clock. E-mails go to a recording sender; the links are
// read from the bodies the server rendered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "data/enums.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "security/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/recording_senders.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Has upper case, lower case and digits and is well over 8 characters, so it passes the Medium
// policy that Configure sets. Tests that expect a refusal change one property of the input at a
// time.
constexpr const char* kPassword = "Str0ng-enough-passw0rd";
constexpr const char* kAlreadyRegistered =
    "Apologies, but this email address is already registered.";
// Only the opening words of the sentence, matched as a substring. The tests expect it for known
// and unknown addresses alike, so finding it doesn't prove that an e-mail went out; check
// mail_->Sent() for that.
constexpr const char* kLinkSent = "If an account exists for this address";
constexpr const char* kInvalidOrExpired = "This password reset link is invalid or has expired.";

// GoogleTest builds a new fixture object for each test, so accounts, e-mails and clock time don't
// carry over between tests. The server is given the same database, clock and mail recorder that
// the fixture holds. A test can therefore move time, change settings or read rows behind the
// server's back and see the effect in the next request.
class RegistrationTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros return from the function and can't be used in a
  // constructor. The clock, database and mail recorder already exist here through their member
  // initialisers; the session store and the server are made in this body, in that order, because
  // the server needs the store.
  RegistrationTest() {
    // The database, the session store and the server all get this one clock, so a single Advance
    // moves time for the three together. With separate clocks, issue times and expiry checks could
    // disagree.
    db_->SetClock(clock_);
    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    store_ = std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_));
    data::Settings settings;
    settings.AppName = "Quillora Test";
    settings.Issuer = "http://127.0.0.1";
    settings.UITheme = "light";
    // These are the same keys the session store was configured with above; change both places
    // together.
    settings.SessionAuthenticationKey = TestSessionKeys().authenticationKey;
    settings.SessionEncryptionKey = TestSessionKeys().encryptionKey;
    // 32 bytes, the key length of AES-256.
    settings.AESEncryptionKey = std::string(32, 'k');
    settings.SelfRegistrationEnabled = true;
    EXPECT_TRUE(db_->SaveSettings(settings));
    // The account permission the seed makes, which every new user receives.
    data::Resource resource;
    resource.ResourceIdentifier = "authserver";
    EXPECT_TRUE(db_->SaveResource(resource));
    // Three permissions are saved though a new user should receive just manage-account. The other
    // two let HoldsAccountPermission notice an account that was given too much. resource.Id is
    // read after SaveResource, so the resource has to be saved first.
    for (const char* identifier : {"userinfo", "manage-account", "admin-website"}) {
      data::Permission permission;
      permission.PermissionIdentifier = identifier;
      permission.ResourceId = resource.Id;
      EXPECT_TRUE(db_->SavePermission(permission));
    }
    TestServer::Options options;
    options.database = db_;
    options.sessionStore = store_;
    options.clock = clock_;
    options.emailSender = mail_;
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  // Loads the stored settings, changes these fields and saves them back, so the keys and names set
  // by the constructor survive. Tests also call it halfway through, and the running server follows
  // the new values. Leaving out selfRegistration opens registration again. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void Configure(bool smtpEnabled, bool requiresVerification, bool selfRegistration = true) {
    data::Settings settings = db_->GetSettings().value().value();
    settings.SMTPEnabled = smtpEnabled;
    settings.SelfRegistrationRequiresEmailVerification = requiresVerification;
    settings.SelfRegistrationEnabled = selfRegistration;
    settings.PasswordPolicy = data::PasswordPolicy::Medium;
    ASSERT_TRUE(db_->SaveSettings(settings));
  }

  // Each call uses a new Browser, so no cookies are shared between registrations. Without a
  // confirmation the password is sent twice; an explicit empty string is a value and is posted as
  // an empty field, which is how the missing confirmation case is made. The form page itself is
  // not fetched, since it answers 500 while registration is closed. Redirects are returned as they
  // are, so callers can check for 302.
  HttpResponse Register(const std::string& email, const std::string& password = kPassword,
                        std::optional<std::string> confirmation = {}) {
    Browser browser(*server_);
    browser.Get("/forgot-password");  // any page, for the CSRF cookie and field
    return browser.PostForm("/account/register",
                            {{"email", email},
                             {"password", password},
                             {"passwordConfirmation", confirmation.value_or(password)}});
  }

  HttpResponse Forgot(const std::string& email) {
    Browser browser(*server_);
    browser.Get("/forgot-password");
    return browser.PostForm("/forgot-password", {{"email", email}});
  }

  // Posts to the link itself, so the email and code in its query travel with the new password. The
  // optional confirmation works as in Register: left out, it repeats the password.
  HttpResponse ResetPost(const std::string& link, const std::string& password,
                         std::optional<std::string> confirmation = {}) {
    Browser browser(*server_);
    browser.Get("/forgot-password");  // the link itself may show no form
    return browser.PostForm(
        link, {{"password", password}, {"passwordConfirmation", confirmation.value_or(password)}});
  }

  // The path and query of the link in the last e-mail sent.
  std::string LastLink() {
    // A local copy that has to outlive the match below, because std::smatch keeps iterators into
    // the searched string rather than a copy of it.
    const auto sent = mail_->Sent();
    if (sent.empty()) {
      ADD_FAILURE() << "no e-mail was sent";
      return "";
    }
    static const std::regex href(R"re(href="https?://[^/"]*([^"]*)")re");
    std::smatch m;
    if (!std::regex_search(sent.back().HtmlBody, m, href)) {
      ADD_FAILURE() << "no link in " << sent.back().HtmlBody;
      return "";
    }
    // Inside an HTML attribute the ampersand is written as an entity. Left as it is, the server
    // would see a parameter named "amp;code" instead of "code".
    return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
  }

  // The link with its code replaced.
  static std::string WithCode(const std::string& link, const std::string& code) {
    // The 5 is the length of "code=", so the text is kept up to and including the equals sign:
    // "/reset-password?email=a&code=abc" with "x" becomes "/reset-password?email=a&code=x".
    // Whatever follows the old code is dropped, so code must be present and be the last parameter,
    // as it is in both kinds of link.
    return link.substr(0, link.find("code=") + 5) + code;
  }

  // Reads the database directly, not through the server. The outer value() unwraps the result of
  // the query; an empty optional inside it means there is no such user. Pass the address trimmed
  // and in lower case, as registration stores it. The result is a copy, so call again to see later
  // changes.
  std::optional<data::User> StoredUser(const std::string& email) {
    return db_->GetUserByEmail(email).value();
  }

  // An arbitrary fixed start. Time stands still unless a test calls Advance or Set, which makes
  // the checks at exactly 300 and 301 seconds repeatable.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1700000000)));
  std::shared_ptr<data::Database> db_ = OpenTestDatabase();
  std::shared_ptr<session::DatabaseSessionStore> store_;
  std::shared_ptr<RecordingEmailSender> mail_ = std::make_shared<RecordingEmailSender>();
  // Declared last so that it is destroyed first, while the database, store, clock and mail
  // recorder it was given are still held by the fixture.
  std::unique_ptr<TestServer> server_;
};

// True only if manage-account is the sole permission. A user with manage-account and userinfo
// fails on the size check, and a user with none falls through to false.
bool HoldsAccountPermission(const data::User& user) {
  for (const data::Permission& permission : user.Permissions) {
    if (permission.PermissionIdentifier == "manage-account") {
      return user.Permissions.size() == 1;
    }
  }
  return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, std::string_view piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(RegistrationTest, ClosedRegistrationRefusesBeforeLookingTheAddressUp) {
  // Registration is opened first to create a known address, then closed. The log capture starts
  // after that, so it holds only what the closed server writes.
  Configure(false, false);
  ASSERT_EQ(Register("held@example.test").status, 302);
  Configure(false, false, false);
  LogCapture log;
  EXPECT_EQ(Browser(*server_).Get("/account/register").status, 500);
  // A known address, an unknown one and a form that breaks every rule: one answer for all.
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"held@example.test", kPassword}, {"free@example.test", kPassword}, {"not an address", ""}};
  for (const auto& [email, password] : posts) {
    const HttpResponse res = Register(email, password);
    EXPECT_EQ(res.status, 500) << email;
    EXPECT_THAT(res.body, Not(HasSubstr(kAlreadyRegistered))) << email;
  }
  // One GET of the form plus three posts make 4. The /forgot-password request that Register makes
  // first must not add to this count.
  EXPECT_EQ(Count(log.Text(),
                  "trying to access self registration page but self registration is "
                  "not enabled in settings"),
            4);
  EXPECT_FALSE(StoredUser("free@example.test"));
}

TEST_F(RegistrationTest, FormRefusalsShowThePageAgainWithTheAddressAsTyped) {
  Configure(false, false);
  ASSERT_EQ(Register("taken@example.test").status, 302);
  struct Case {
    std::string email, password, confirmation, message;
  };
  // 3 + 70 = 73 bytes, one over the limit. The "Aa1" prefix supplies upper case, lower case and a
  // digit, so length is the only thing wrong with it.
  const std::string tooLong = "Aa1" + std::string(70, 'x');  // 73 bytes
  const std::vector<Case> cases = {
      {"  ", kPassword, kPassword, "Email is required."},
      {"ann@example", kPassword, kPassword, "Please enter a valid email address."},
      {" Taken@Example.TEST ", kPassword, kPassword, kAlreadyRegistered},
      {"ann@example.test", "", "", "Password is required."},
      {"ann@example.test", kPassword, "", "Password confirmation is required."},
      {"ann@example.test", kPassword, "Str0ng-enough-passw0rD",
       "The password confirmation does not match the password."},
      {"ann@example.test", "weak", "weak", "The minimum length for the password is 8 characters"},
      {"ann@example.test", tooLong, tooLong, "The password cannot be longer than 72 bytes."},
  };
  for (const Case& c : cases) {
    const HttpResponse res = Register(c.email, c.password, c.confirmation);
    EXPECT_EQ(res.status, 200) << c.message;
    EXPECT_THAT(res.body, HasSubstr("<span>" + c.message + "</span>"));
    // The field must hold the raw input, including the outer spaces and capitals, not the cleaned
    // form used for the lookup. The addresses contain no characters that HTML would escape, so
    // plain text comparison works.
    EXPECT_THAT(res.body, HasSubstr("value=\"" + c.email + "\"")) << c.message;
  }
  EXPECT_FALSE(StoredUser("ann@example.test"));
  EXPECT_TRUE(mail_->Sent().empty());
}

TEST_F(RegistrationTest, WithoutVerificationTheAccountIsCreatedAtOnce) {
  struct Case {
    bool smtp, verification;
    bool welcome;
  };
  // Verification needs SMTP: without it the account is created at once as well.
  const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    Configure(c.smtp, c.verification);
    LogCapture log(LogCapture::Audit::On);
    const std::string email = "direct" + std::to_string(++n) + "@example.test";
    // The recorder keeps e-mails across the loop, so each case compares with the count before its
    // own registration.
    const std::size_t before = mail_->Sent().size();
    // The leading space must be gone from the stored address, the audit entry and the recipient,
    // which are compared with the bare address below.
    const HttpResponse res = Register(" " + email);
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.Header("Location"),
              "http://127.0.0.1:" + std::to_string(server_->Port()) + "/auth/pwd");
    const auto user = StoredUser(email);
    ASSERT_TRUE(user) << email;
    EXPECT_TRUE(user->Enabled);
    // The account is usable at once, but nobody has opened a link sent to the address, so it must
    // not count as verified.
    EXPECT_FALSE(user->EmailVerified);
    EXPECT_EQ(user->Subject.size(), 36u);
    EXPECT_TRUE(HoldsAccountPermission(*user));
    EXPECT_TRUE(security::VerifyPasswordHash(user->PasswordHash, kPassword));
    EXPECT_TRUE(log.Contains(R"(audit: created_user; details: {"email":")" + email + "\"}"));
    const auto sent = mail_->Sent();
    ASSERT_EQ(sent.size(), before + (c.welcome ? 1 : 0)) << email;
    if (c.welcome) {
      EXPECT_EQ(sent.back().To, email);
      EXPECT_EQ(sent.back().Subject, "Welcome!");
      EXPECT_EQ(LastLink(), "/account/profile");
    }
  }
}

TEST_F(RegistrationTest, ActivationCreatesAVerifiedAccountOnce) {
  Configure(true, true);
  LogCapture log(LogCapture::Audit::On);
  // A plus sign and upper case: the address is stored lower-cased and survives the link.
  const HttpResponse res = Register("Ann+Tag@Example.test");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(res.body, HasSubstr(">ann+tag@example.test</strong>"));
  ASSERT_EQ(mail_->Sent().size(), 1u);
  EXPECT_EQ(mail_->Sent()[0].To, "ann+tag@example.test");
  EXPECT_EQ(mail_->Sent()[0].Subject, "Activate your account");
  const std::string link = LastLink();
  // The plus sign has to be sent as %2B, because a bare plus in a query is read as a space and the
  // lookup would miss. MatchesRegex compares the whole string, so nothing may follow the 32
  // characters of the code.
  EXPECT_THAT(link,
              ::testing::MatchesRegex(
                  "/account/activate\\?email=ann%2Btag%40example\\.test&code=[-_.0-9a-zA-Z]{32}"));
  EXPECT_TRUE(log.Contains(
      R"(audit: created_pre_registration; details: {"email":"ann+tag@example.test"})"));
  EXPECT_FALSE(StoredUser("ann+tag@example.test"));
  // Awaiting activation, the address is held.
  EXPECT_THAT(Register("ann+tag@example.test").body, HasSubstr(kAlreadyRegistered));

  clock_->Advance(std::chrono::seconds(300));  // the last second of the link's life
  // A new Browser without the cookies of the registration, as when the link is opened on another
  // device.
  const HttpResponse activated = Browser(*server_).Get(link);
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_THAT(activated.body, HasSubstr("Account activated"));
  const auto user = StoredUser("ann+tag@example.test");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->EmailVerified);
  EXPECT_TRUE(HoldsAccountPermission(*user));
  EXPECT_TRUE(security::VerifyPasswordHash(user->PasswordHash, kPassword));
  // Activation turns the pre-registration into a user and removes it. That is why opening the link
  // again, below, finds no pre-registration.
  EXPECT_FALSE(db_->GetPreRegistrationByEmail("ann+tag@example.test").value());
  EXPECT_TRUE(log.Contains(R"(audit: created_user; details: {"email":"ann+tag@example.test"})"));
  EXPECT_TRUE(
      log.Contains(R"(audit: activated_account; details: {"email":"ann+tag@example.test"})"));

  // The link works once.
  EXPECT_EQ(Browser(*server_).Get(link).status, 500);
  EXPECT_TRUE(log.Contains("could not find pre registration"));
}

TEST_F(RegistrationTest, BrokenActivationLinksEndOnTheErrorPage) {
  Configure(true, true);
  ASSERT_EQ(Register("bob@example.test").status, 200);
  const std::string link = LastLink();
  const std::string code = link.substr(link.find("code=") + 5);
  // Each link breaks one thing: no address, no code, an address that never registered with a
  // genuine code, and a wrong code of the right length. The log text tells the cases apart, as the
  // status is 500 for each.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/account/activate?code=" + code, "expecting email but it was empty"},
      {"/account/activate?email=bob%40example.test", "expecting code but it was empty"},
      {"/account/activate?email=eve%40example.test&code=" + code,
       "could not find pre registration"},
      {WithCode(link, std::string(32, 'x')),
       "email bob@example.test is trying to activate the account with the wrong code"},
  };
  for (const auto& [path, error] : cases) {
    LogCapture log;
    EXPECT_EQ(Browser(*server_).Get(path).status, 500) << path;
    EXPECT_TRUE(log.Contains(error)) << path << "\n" << log.Text();
  }
  // Failed attempts must not use up the pre-registration or create the account; otherwise a
  // mistyped link would spoil the real one.
  EXPECT_TRUE(db_->GetPreRegistrationByEmail("bob@example.test").value());
  EXPECT_FALSE(StoredUser("bob@example.test"));
}

TEST_F(RegistrationTest, ALateActivationFreesTheAddress) {
  Configure(true, true);
  ASSERT_EQ(Register("cay@example.test").status, 200);
  const std::string link = LastLink();
  // One second past the 300 that the previous activation test still accepts.
  clock_->Advance(std::chrono::seconds(301));
  const HttpResponse late = Browser(*server_).Get(link);
  EXPECT_EQ(late.status, 200);
  EXPECT_THAT(late.body, HasSubstr("The link has expired"));
  EXPECT_THAT(late.body, HasSubstr("href=\"/account/register\""));
  // Opening the expired link is what removes the row here, and this frees the address for the
  // registration below. Unlike a broken link, a late one gets a normal page that leads back to the
  // form.
  EXPECT_FALSE(db_->GetPreRegistrationByEmail("cay@example.test").value());
  EXPECT_FALSE(StoredUser("cay@example.test"));
  EXPECT_EQ(Register("cay@example.test").status, 200);
}

TEST_F(RegistrationTest, AnUnopenedActivationStopsHoldingTheAddressWhenItExpires) {
  Configure(true, true);
  // A different password from the second attempt, so the hash check after activation shows which
  // of the two was kept.
  ASSERT_EQ(Register("dee@example.test", "Old-passw0rd").status, 200);
  const std::string first = LastLink();
  clock_->Advance(std::chrono::seconds(301));
  // The stale pre-registration is replaced: a new code and the new password.
  const HttpResponse again = Register("dee@example.test");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(again.body, Not(HasSubstr(kAlreadyRegistered)));
  const std::string second = LastLink();
  EXPECT_NE(first, second);
  // The replaced code no longer matches, so the first link fails. It is opened before the second
  // one to show that this failure leaves the new pre-registration intact.
  EXPECT_EQ(Browser(*server_).Get(first).status, 500);
  EXPECT_THAT(Browser(*server_).Get(second).body, HasSubstr("Account activated"));
  const auto user = StoredUser("dee@example.test");
  ASSERT_TRUE(user);
  EXPECT_TRUE(security::VerifyPasswordHash(user->PasswordHash, kPassword));

  // Without verification a stale pre-registration gives way to the account.
  ASSERT_EQ(Register("eli@example.test").status, 200);
  clock_->Advance(std::chrono::seconds(301));
  // Verification is switched off while an expired pre-registration is still stored. The
  // registration must create the user and also delete that row, so the address isn't left in both
  // places.
  Configure(true, false);
  EXPECT_EQ(Register("eli@example.test").status, 302);
  EXPECT_TRUE(StoredUser("eli@example.test"));
  EXPECT_FALSE(db_->GetPreRegistrationByEmail("eli@example.test").value());
}

TEST_F(RegistrationTest, WithoutSMTPForgotPasswordAnswersEveryAddressAlike) {
  Configure(false, false);
  ASSERT_EQ(Register("known@example.test").status, 302);
  for (const char* email : {"known@example.test", "unknown@example.test"}) {
    const HttpResponse res = Forgot(email);
    EXPECT_EQ(res.status, 200) << email;
    EXPECT_THAT(res.body, HasSubstr(kLinkSent)) << email;
  }
  EXPECT_TRUE(mail_->Sent().empty());
  // The page is the same for both addresses, yet no code may be recorded for the real account when
  // no e-mail can carry it.
  EXPECT_FALSE(StoredUser("known@example.test")->ForgotPasswordCodeIssuedAt);
}

TEST_F(RegistrationTest, ForgotPasswordSendsALinkAtMostEveryNinetySeconds) {
  // SMTP stays off while the account is made, so no welcome e-mail is recorded. The counts of 0, 1
  // and 2 below then concern reset links alone.
  Configure(false, false);
  ASSERT_EQ(Register("fay@example.test").status, 302);
  {
    // Registration asks for no name, so one is stored directly to check the greeting. The block
    // keeps this copy from being used after later requests have changed the row.
    data::User user = *StoredUser("fay@example.test");
    user.GivenName = "Fay";
    user.FamilyName = "Lee";
    ASSERT_TRUE(db_->SaveUser(user));
  }
  Configure(true, false);
  for (const char* email : {"", "fay.example.test", "fay@@example.test"}) {
    EXPECT_THAT(Forgot(email).body, HasSubstr("<span>Please enter a valid email address.</span>"))
        << email;
  }
  // An unknown address is told the same as a known one, and nothing is sent.
  EXPECT_THAT(Forgot("nobody@example.test").body, HasSubstr(kLinkSent));
  EXPECT_TRUE(mail_->Sent().empty());

  // Looked up lower-cased.
  EXPECT_THAT(Forgot("Fay@Example.test").body, HasSubstr(kLinkSent));
  ASSERT_EQ(mail_->Sent().size(), 1u);
  const auto mail = mail_->Sent()[0];
  EXPECT_EQ(mail.To, "fay@example.test");
  EXPECT_EQ(mail.Subject, "Password reset");
  EXPECT_THAT(mail.HtmlBody, HasSubstr("Hello Fay Lee,"));
  EXPECT_THAT(LastLink(),
              ::testing::MatchesRegex(
                  "/reset-password\\?email=fay%40example\\.test&code=[-_.0-9a-zA-Z]{32}"));

  // Elapsed since the link, and the wait the page asks for (none once under a second is left).
  const std::vector<std::pair<std::chrono::milliseconds, int>> waits = {
      {std::chrono::milliseconds(0), 90},
      {std::chrono::milliseconds(30'000), 60},
      {std::chrono::milliseconds(88'999), 1},
      {std::chrono::milliseconds(89'001), 0},
  };
  const TimePoint sentAt = clock_->Now();
  for (const auto& [elapsed, wait] : waits) {
    // Set from the time of the link, not advanced from the previous case, so each elapsed value is
    // exact. The refusals at 0, 30 and 88.999 seconds must not restart the wait, or the last
    // request would be refused as well.
    clock_->Set(sentAt + elapsed);
    const HttpResponse res = Forgot("fay@example.test");
    if (wait > 0) {
      EXPECT_THAT(res.body,
                  HasSubstr("<span>A request to send a password reset link was made "
                            "recently. Please wait for " +
                            std::to_string(wait) + " seconds before requesting another one</span>"))
          << elapsed.count();
      EXPECT_EQ(mail_->Sent().size(), 1u);
    } else {
      EXPECT_THAT(res.body, HasSubstr(kLinkSent));
      EXPECT_EQ(mail_->Sent().size(), 2u);
    }
  }
}

TEST_F(RegistrationTest, AResetLinkSetsANewPasswordOnceWithinFiveMinutes) {
  Configure(true, false);
  ASSERT_EQ(Register("gus@example.test").status, 302);
  ASSERT_THAT(Forgot("gus@example.test").body, HasSubstr(kLinkSent));
  // With SMTP on, registration has already sent a welcome e-mail. The reset e-mail came later, so
  // LastLink finds the right one.
  const std::string link = LastLink();

  const HttpResponse form = Browser(*server_).Get(link);
  ASSERT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("name=\"passwordConfirmation\""));
  EXPECT_THAT(form.body, Not(HasSubstr(kInvalidOrExpired)));
  EXPECT_EQ(form.Header("Cache-Control"), "no-store");
  // Opening a link with a wrong code shows the notice on a page, whereas posting to it, further
  // down, ends with 500.
  EXPECT_THAT(Browser(*server_).Get(WithCode(link, std::string(32, 'x'))).body,
              HasSubstr(kInvalidOrExpired));

  // An empty password, a confirmation that differs only in the case of its last letter, and a
  // password without an upper case letter. None of them may use up the code, since the same link
  // has to work afterwards.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> refusals = {
      {{"", ""}, "Password is required."},
      {{"New-passw0rd", "New-passw0rD"}, "The password confirmation does not match the password."},
      {{"newpassw0rd", "newpassw0rd"},
       "As per our policy, an uppercase character is required in the password."},
  };
  for (const auto& [passwords, message] : refusals) {
    const HttpResponse res = ResetPost(link, passwords.first, passwords.second);
    EXPECT_EQ(res.status, 200) << message;
    EXPECT_THAT(res.body, HasSubstr("<span>" + message + "</span>"));
  }
  // A wrong code posted: the error page, and the password stays.
  EXPECT_EQ(ResetPost(WithCode(link, std::string(32, 'x')), "New-passw0rd").status, 500);

  // The clock has not moved since the link was requested, so this is exactly 300 seconds, the last
  // moment at which the link still works.
  clock_->Advance(std::chrono::seconds(300));
  const HttpResponse done = ResetPost(link, "New-passw0rd");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_THAT(done.body, HasSubstr("Your password has been reset."));
  const auto user = StoredUser("gus@example.test");
  EXPECT_TRUE(security::VerifyPasswordHash(user->PasswordHash, "New-passw0rd"));
  EXPECT_FALSE(security::VerifyPasswordHash(user->PasswordHash, kPassword));
  // Success clears both the stored code and its issue time. With no code left to decrypt, a second
  // use of the link fails with the log message checked below.
  EXPECT_TRUE(user->ForgotPasswordCodeEncrypted.empty());
  EXPECT_FALSE(user->ForgotPasswordCodeIssuedAt);

  // Used once, the link no longer opens and no longer sets a password.
  LogCapture log;
  EXPECT_EQ(Browser(*server_).Get(link).status, 500);
  EXPECT_EQ(ResetPost(link, "Third-passw0rd").status, 500);
  EXPECT_TRUE(log.Contains("unable to decrypt forgot password code"));
  // The user is loaded again because the copy above was taken before the third password was
  // posted.
  EXPECT_TRUE(
      security::VerifyPasswordHash(StoredUser("gus@example.test")->PasswordHash, "New-passw0rd"));
}

TEST_F(RegistrationTest, AnExpiredResetLinkChangesNothing) {
  Configure(true, false);
  ASSERT_EQ(Register("hal@example.test").status, 302);
  ASSERT_THAT(Forgot("hal@example.test").body, HasSubstr(kLinkSent));
  const std::string link = LastLink();
  // One second beyond the limit accepted in the previous test. Opening the link explains and
  // offers a new request, while posting to it is refused with 500, so the check can't be bypassed
  // by a form opened in time.
  clock_->Advance(std::chrono::seconds(301));
  const HttpResponse page = Browser(*server_).Get(link);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(kInvalidOrExpired));
  EXPECT_THAT(page.body, HasSubstr("href=\"/forgot-password\""));
  LogCapture log;
  EXPECT_EQ(ResetPost(link, "New-passw0rd").status, 500);
  EXPECT_TRUE(log.Contains("invalid forgot password code"));
  EXPECT_TRUE(
      security::VerifyPasswordHash(StoredUser("hal@example.test")->PasswordHash, kPassword));

  // These fail before any code is compared: a parameter is missing or the user doesn't exist. A
  // code of "x" is therefore enough, and the expiry of the link plays no part.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"/reset-password?email=hal%40example.test",
       "expecting code to reset the password, but it's empty."},
      {"/reset-password?code=x", "expecting email to reset the password, but it's empty."},
      {"/reset-password?email=ivy%40example.test&code=x",
       "user with email ivy@example.test does "
       "not exist"},
  };
  for (const auto& [path, error] : broken) {
    // A new capture for each link, so a message logged for an earlier one can't satisfy a later
    // check.
    LogCapture errors;
    EXPECT_EQ(Browser(*server_).Get(path).status, 500) << path;
    EXPECT_TRUE(errors.Contains(error)) << path << "\n" << errors.Text();
  }
}

}  // namespace
}  // namespace quillora::testing
