// The console's settings pages through the real server: the admin guard, what each page shows
// (never a stored password or token), a save with its audit record and one-shot notice, and the
// test e-mail through a recording sender.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/senders/sms_sender.hpp"
#include "core/token/token_response.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "integration/console_fixture.hpp"
#include "security/crypto.hpp"
#include "server/token_session_value.hpp"
#include "support/log_capture.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Space-separated list that SignedIn mints by default. The access test leaves out
// authserver:admin-website for its ordinary user.
constexpr const char* kAdminScopes = "openid authserver:manage-account authserver:admin-website";
// Shared by a positive and a negative match, so both look for the same text.
constexpr const char* kSaved = "Settings saved successfully";

// Tests act through a Browser and then read the database, so a page's answer can be compared with
// what was stored. The server, database, users and recording sender are inherited from the
// fixture.
class AdminSettingsTest : public ConsoleFixture {
 protected:
  // Puts a minted token into a session as "Jwt" and plants that session's cookie, so the browser
  // itself makes no sign-in request. The new browser holds no CSRF token yet: Get a page with a
  // form before posting. It refers to *server_ and must not outlive it.
  Browser SignedIn(const data::User& user, const std::string& scope = kAdminScopes) {
    Browser browser(*server_);
    browser.SetCookie("quillora",
                      BrowserSession({{"Jwt", server::ToSessionValue(Mint(user, scope))}}));
    return browser;
  }

  // Asks the database anew on each call, so a check after a post sees what the post left there and
  // not a copy taken earlier.
  data::Settings Stored() { return db_->GetSettings().value().value(); }

  // SMTP switched on with a stored password, Twilio with a stored token.
  void StoreSecrets() {
    data::Settings s = Stored();
    s.SMTPEnabled = true;
    s.SMTPHost = "127.0.0.1";
    s.SMTPPort = 2525;
    s.SMTPEncryption = "none";
    s.SMTPFromEmail = "noreply@example.test";
    // Encrypted with the key held in the same settings record. The plain text is distinctive
    // enough to be found by a substring search of the page.
    s.SMTPPasswordEncrypted = *security::EncryptText("Stored-Smtp-Password", s.AESEncryptionKey);
    s.SMSProvider = "twilio";
    // The Twilio fields are marshalled and encrypted as one text, so the page must decrypt the
    // whole to show the account SID, and then leave out the token.
    s.SMSConfigEncrypted = *security::EncryptText(
        core::MarshalSMSTwilioConfig({"AC42", "Stored-Twilio-Token", "+15550001"}),
        s.AESEncryptionKey);
    // ASSERT_TRUE compiles here because the function returns void. A failure leaves only this
    // function, and the calling test carries on.
    ASSERT_TRUE(db_->SaveSettings(s));
  }
};

// The access test walks this list, so a path added here is also checked for the guard, the cache
// header and the CSRF field.
constexpr const char* kPages[] = {
    "/admin/settings/general", "/admin/settings/ui-theme", "/admin/settings/sessions",
    "/admin/settings/tokens",  "/admin/settings/email",    "/admin/settings/email/send-test-email",
    "/admin/settings/sms",
};

TEST_F(AdminSettingsTest, OnlyAdministratorsReachThePages) {
  Browser ann = SignedIn(ann_, "openid authserver:manage-account");
  Browser root = SignedIn(root_);
  for (const char* path : kPages) {
    // Any status but 200 passes, so a redirect and an error page both count as a refusal.
    EXPECT_NE(ann.Get(path).status, 200) << path;
    const HttpResponse page = root.Get(path);
    EXPECT_EQ(page.status, 200) << path << page.body;
    // no-store tells browsers and proxies to keep no copy of a page that shows settings.
    EXPECT_EQ(page.Header("Cache-Control"), "no-store") << path;
    // Browser takes the token for its posts from this field.
    EXPECT_THAT(page.body, HasSubstr(R"(name="csrf_token")")) << path;
  }
}

TEST_F(AdminSettingsTest, StoredSecretsNeverReachTheBrowser) {
  StoreSecrets();
  Browser root = SignedIn(root_);
  const HttpResponse email = root.Get("/admin/settings/email");
  EXPECT_THAT(email.body, HasSubstr(R"(name="hostOrIP" value="127.0.0.1")"));
  // The field must be present and empty. Without this check, a page that lacked the field would
  // pass the two below.
  EXPECT_THAT(email.body, HasSubstr(R"(name="password" value="")"));
  EXPECT_THAT(email.body, Not(HasSubstr("Stored-Smtp-Password")));
  // The encrypted form must stay out of the page as well as the plain text.
  EXPECT_THAT(email.body, Not(HasSubstr(Stored().SMTPPasswordEncrypted)));
  // StoreSecrets set the encryption to "none", the setting under which this text is expected.
  EXPECT_THAT(email.body, HasSubstr("sent to the server in clear text"));

  // The account SID and sender number come out of the encrypted record, so finding them shows that
  // it was decrypted. The token from the same record must still come out empty.
  const HttpResponse sms = root.Get("/admin/settings/sms");
  EXPECT_THAT(sms.body, HasSubstr(R"(name="twilioAccountSID" value="AC42")"));
  EXPECT_THAT(sms.body, HasSubstr(R"(name="twilioFrom" value="+15550001")"));
  EXPECT_THAT(sms.body, HasSubstr(R"(name="twilioAuthToken" value="")"));
  EXPECT_THAT(sms.body, Not(HasSubstr("Stored-Twilio-Token")));

  // A refused post does not echo what was typed either.
  const HttpResponse refused =
      root.PostForm("/admin/settings/sms", {{"provider", "twilio"},
                                            {"twilioAccountSID", ""},
                                            {"twilioAuthToken", "Typed-Token"},
                                            {"twilioFrom", "+15550001"}});
  // The empty account SID causes the refusal, and the form comes back with status 200 while a
  // typed token is in hand.
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("Account SID must be between 1 and 60 characters"));
  EXPECT_THAT(refused.body, Not(HasSubstr("Typed-Token")));
}

TEST_F(AdminSettingsTest, ASaveWritesTheAuditRecordAndTheNoticeShowsOnce) {
  // Created before the post, so the audit record falls within the capture.
  LogCapture logs(LogCapture::Audit::On);
  Browser root = SignedIn(root_);
  ASSERT_EQ(root.Get("/admin/settings/sessions").status, 200);
  // The two values are equal, the edge that must still pass: 1800 is not greater than 1800. The
  // later post with 3600 against 1800 is refused.
  const HttpResponse posted = root.PostForm(
      "/admin/settings/sessions",
      {{"userSessionIdleTimeoutInSeconds", "1800"}, {"userSessionMaxLifetimeInSeconds", "1800"}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(posted.Header("Location"), server_->Url("/admin/settings/sessions"));
  EXPECT_EQ(Stored().UserSessionIdleTimeoutInSeconds, 1800);
  EXPECT_EQ(Stored().UserSessionMaxLifetimeInSeconds, 1800);
  EXPECT_TRUE(logs.Contains(
      R"(audit: updated_sessions_settings; details: {"loggedInUser":"subject-root"})"));

  // The first Get uses the notice up and the second proves it gone. Another Get between the post
  // and this line would take the notice and break the check.
  EXPECT_THAT(root.Get("/admin/settings/sessions").body, HasSubstr(kSaved));
  EXPECT_THAT(root.Get("/admin/settings/sessions").body, Not(HasSubstr(kSaved)));

  // A refusal answers 200 with the message and changes nothing.
  const HttpResponse refused = root.PostForm(
      "/admin/settings/sessions",
      {{"userSessionIdleTimeoutInSeconds", "3600"}, {"userSessionMaxLifetimeInSeconds", "1800"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(
      refused.body,
      HasSubstr("User session - the idle timeout cannot be greater than the max lifetime."));
  // Still the value of the first save, not the refused 3600.
  EXPECT_EQ(Stored().UserSessionIdleTimeoutInSeconds, 1800);

  // A policy outside the four is a failure, not a form error.
  const HttpResponse policy =
      root.PostForm("/admin/settings/general",
                    {{"appName", "Quillora"}, {"issuer", "quillora"}, {"passwordPolicy", "max"}});
  EXPECT_EQ(policy.status, 500);
  EXPECT_EQ(Stored().Issuer, kIssuer);
}

TEST_F(AdminSettingsTest, TheTestEmailGoesThroughTheSender) {
  StoreSecrets();
  Browser root = SignedIn(root_);
  // Besides checking the page, this fetch gives the browser the CSRF token for the post.
  ASSERT_EQ(root.Get("/admin/settings/email/send-test-email").status, 200);

  const HttpResponse sent = root.PostForm("/admin/settings/email/send-test-email",
                                          {{"destinationEmail", "inbox@example.test"}});
  ASSERT_EQ(sent.status, 302) << sent.body;
  EXPECT_EQ(sent.Header("Location"), server_->Url("/admin/settings/email/send-test-email"));
  // Must be an ASSERT: the next line indexes the list and needs an entry there.
  ASSERT_EQ(emailSender_->Sent().size(), 1u);
  const core::SendEmailInput mail = emailSender_->Sent()[0];
  EXPECT_EQ(mail.To, "inbox@example.test");
  EXPECT_EQ(mail.Subject, "Test email");
  EXPECT_THAT(mail.HtmlBody, HasSubstr("This is a test email"));
  EXPECT_THAT(mail.HtmlBody, HasSubstr("<html"));
  // The redirect leads back to the same page, where the notice appears. This Get also uses it up
  // before the failure case checks that it is absent.
  EXPECT_THAT(root.Get("/admin/settings/email/send-test-email").body,
              HasSubstr("Email sent successfully"));

  // The sender's failure is shown with the destination as typed.
  emailSender_->FailWith("unable to send the e-mail: 550 mailbox unavailable");
  const HttpResponse failed = root.PostForm("/admin/settings/email/send-test-email",
                                            {{"destinationEmail", "gone@example.test"}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_THAT(
      failed.body,
      HasSubstr("Unable to send email: unable to send the e-mail: 550 mailbox unavailable"));
  EXPECT_THAT(failed.body, HasSubstr(R"(value="gone@example.test")"));
  EXPECT_THAT(failed.body, Not(HasSubstr("Email sent successfully")));

  const HttpResponse invalid =
      root.PostForm("/admin/settings/email/send-test-email", {{"destinationEmail", "nobody"}});
  EXPECT_EQ(invalid.status, 200);
  EXPECT_THAT(invalid.body, HasSubstr("Please enter a valid email address."));
  // Still one: neither the failed send nor the invalid address added a message.
  EXPECT_EQ(emailSender_->Sent().size(), 1u);

  // With SMTP off the page offers no form, and a post is a failure.
  data::Settings off = Stored();
  // Only the switch changes. Host and password stay stored, so they must not be enough to allow
  // sending.
  off.SMTPEnabled = false;
  ASSERT_TRUE(db_->SaveSettings(off));
  EXPECT_THAT(root.Get("/admin/settings/email/send-test-email").body,
              Not(HasSubstr(R"(name="destinationEmail")")));
  // Browser keeps the token of the last page that had one, so it can post even where no form is
  // offered.
  EXPECT_EQ(root.PostForm("/admin/settings/email/send-test-email",
                          {{"destinationEmail", "inbox@example.test"}})
                .status,
            500);
  EXPECT_EQ(emailSender_->Sent().size(), 1u);
}

// The stored text did not come from EncryptText. The page must answer 500 instead of showing blank
// fields as if nothing were configured.
TEST_F(AdminSettingsTest, AnUnreadableSMSConfigurationIsAFailure) {
  data::Settings s = Stored();
  s.SMSProvider = "twilio";
  s.SMSConfigEncrypted = "not encrypted";
  ASSERT_TRUE(db_->SaveSettings(s));
  EXPECT_EQ(SignedIn(root_).Get("/admin/settings/sms").status, 500);
}

}  // namespace
}  // namespace quillora::testing
