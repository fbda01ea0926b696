// The account area's e-mail and phone pages through the real server, on the injected clock: what
// a post stores, the send throttles, the lifetimes of the link and the code, and the withdrawal
// of a phone code after wrong entries or a number change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/auth_flow_fixture.hpp"
#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kAccountScope = "openid authserver:manage-account";
constexpr const char* kCodeInvalid =
    "The verification code provided is either invalid or has expired. To proceed, kindly request "
    "a new verification code and try again.";
constexpr const char* kLinkInvalid = "This verification link is invalid or has expired.";

// Writes apostrophes as the page does: "it's" becomes "it&apos;s". The replacement contains no
// apostrophe itself, so searching on from the same position comes to an end.
std::string Escaped(std::string text) {
  for (auto at = text.find('\''); at != std::string::npos; at = text.find('\'', at)) {
    text.replace(at, 1, "&apos;");
  }
  return text;
}

// Puts a browser that holds ann's session in front of the fixture's server. Tests act through the
// pages and then check against a fresh read of the user, so they see what was stored and not just
// what a page claims.
class AccountContactTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    // Must come first, since the lines below already use the server and the user. The token goes
    // into the session in its record form, the one the session codec can carry.
    ConsoleFixture::SetUp();
    session_ = BrowserSession({{"Jwt", server::ToSessionValue(Mint(ann_, kAccountScope))}});
    browser_ = std::make_unique<Browser>(*server_);
    browser_->SetCookie("quillora", session_);
  }

  // An empty provider name means that no SMS can be sent. A failing ASSERT_TRUE leaves only this
  // helper, and the test itself carries on.
  void Configure(bool smtp, const std::string& smsProvider) {
    settings_.SMTPEnabled = smtp;
    settings_.SMSProvider = smsProvider;
    ASSERT_TRUE(db_->SaveSettings(settings_));
  }

  // Reads the user anew on each call; a copy taken earlier does not follow what the server writes
  // later.
  data::User Reload() { return db_->GetUserById(ann_.Id).value().value(); }

  // Writes straight to the database, past the phone page with its checks and its withdrawal of a
  // pending code. It starts from a fresh copy so that the user's other fields are saved back
  // unchanged.
  void StorePhone(const std::string& phone) {
    data::User ann = Reload();
    ann.PhoneNumber = phone;
    ASSERT_TRUE(db_->SaveUser(ann));
  }

  // A page script's JSON call, with the CSRF token of the page `page` last fetched.
  HttpResponse Script(const std::string& page, const std::string& path) {
    // The page is fetched first because the call must carry a CSRF token and the cookie that goes
    // with it. Post is given its cookies by hand, so the browser's two are joined into one header.
    const HttpResponse shown = browser_->Get(page);
    std::smatch field;
    EXPECT_TRUE(std::regex_search(shown.body, field,
                                  std::regex(R"re(name="csrf_token" value="([^"]+)")re")));
    std::string cookies = "quillora=" + browser_->Cookie("quillora");
    if (const std::string csrf = browser_->Cookie("quillora_csrf"); !csrf.empty()) {
      cookies += "; quillora_csrf=" + csrf;
    }
    // If the page had no token field, the header is sent empty; the expectation above has then
    // already marked the test as failed.
    return Post(server_->Url(path), "{}",
                {{"Content-Type", "application/json"},
                 {"X-Requested-With", "XMLHttpRequest"},
                 {"X-CSRF-Token", field.empty() ? "" : field[1].str()},
                 {"Cookie", cookies}});
  }
  HttpResponse SendEmail() { return Script("/account/email", "/account/email-send-verification"); }
  HttpResponse SendPhone() { return Script("/account/phone", "/account/phone-send-verification"); }

  // The code of the last SMS ("Your verification code is 123456").
  std::string LastSmsCode() {
    // Takes what follows the last space of the message, so "Your verification code is 123456"
    // gives "123456".
    const auto sent = smsSender_->Sent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? "" : sent.back().Body.substr(sent.back().Body.rfind(' ') + 1);
  }
  // The path and query of the link in the last e-mail.
  std::string LastEmailLink() {
    // The pattern lets scheme and host pass before the captured part and stops at the closing
    // quote, so the result can go straight to the browser's Get. No mail or no match gives an
    // empty string.
    const auto sent = emailSender_->Sent();
    EXPECT_FALSE(sent.empty());
    std::smatch link;
    if (sent.empty() ||
        !std::regex_search(sent.back().HtmlBody, link,
                           std::regex(R"re(href="[^"]*(/account/email-verify\?code=[^"]+)")re"))) {
      return "";
    }
    return link[1].str();
  }

  // Opens the code page before posting, as a user would, and expects it to answer 200. It
  // therefore does not suit the cases where that page refuses with 500.
  HttpResponse EnterCode(const std::string& code) {
    EXPECT_EQ(browser_->Get("/account/phone-verify").status, 200);
    return browser_->PostForm("/account/phone-verify", {{"code", code}});
  }

  // Fresh tokens after the clock passed their lifetime.
  void SignInAgain() {
    // The counter gives each sign-in its own session identifier: sid-1, then sid-2.
    browser_->SetCookie(
        "quillora",
        BrowserSession({{"Jwt", server::ToSessionValue(
                                    Mint(ann_, kAccountScope, "urn:quillora:pwd:otp_ifpossible",
                                         "sid-" + std::to_string(++signIns_)))}}));
  }

  std::string session_;
  std::unique_ptr<Browser> browser_;
  int signIns_ = 0;
};

TEST_F(AccountContactTest, AnAddressIsStoredTrimmedInLowerCaseAndUnverified) {
  LogCapture logs(LogCapture::Audit::On);
  data::User ann = Reload();
  // Marked as verified by hand, so that the test can tell an address that keeps its mark from a
  // change that clears it.
  ann.EmailVerified = true;
  ASSERT_TRUE(db_->SaveUser(ann));

  // The unchanged address stays verified and leaves no notice.
  browser_->Get("/account/email");
  HttpResponse posted = browser_->PostForm(
      "/account/email", {{"email", "ann@example.test"}, {"emailConfirmation", "ann@example.test"}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_TRUE(Reload().EmailVerified);
  EXPECT_THAT(browser_->Get("/account/email").body,
              Not(HasSubstr("Your email address was saved.")));

  // The first entry has outer spaces and capitals and the confirmation has neither, yet they count
  // as identical: the comparison must see the trimmed, lower-case form.
  posted = browser_->PostForm("/account/email", {{"email", "  Ann.New@Example.TEST "},
                                                 {"emailConfirmation", "ann.new@example.test"}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(posted.Header("Location"), server_->Url("/account/email"));
  ann = Reload();
  EXPECT_EQ(ann.Email, "ann.new@example.test");
  EXPECT_FALSE(ann.EmailVerified);
  EXPECT_TRUE(logs.Contains(
      R"(audit: updated_user_email; details: {"loggedInUser":"subject-ann","userId":)" +
      std::to_string(ann.Id) + "}"));
  // The notice appears on the page fetched after the redirect, which shows that it survived in the
  // session between the two requests.
  const HttpResponse page = browser_->Get("/account/email");
  EXPECT_THAT(page.body, HasSubstr("Your email address was saved."));
  EXPECT_THAT(page.body, HasSubstr(R"(value="ann.new@example.test")"));
}

TEST_F(AccountContactTest, ARefusedAddressShowsTheMessageWithTheTypedValues) {
  const std::string at61 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test";
  // The rows also pin the order of the checks. "not an address" has a blank confirmation but gets
  // the format message, so the format is judged before the two entries are compared. The last
  // row's confirmation differs only in case, which passes the comparison and reaches the check for
  // a registered address.
  const struct {
    std::string email;
    std::string confirmation;
    std::string message;
  } cases[] = {
      {"", "", "Please enter an email address."},
      {"not an address", "", "Please enter a valid email address."},
      {at61, at61, "The email address cannot exceed a maximum length of 60 characters."},
      {"new@example.test", "other@example.test",
       "The email and email confirmation entries must be identical."},
      {"root@example.test", "ROOT@example.test",
       "Apologies, but this email address is already registered."},
  };
  for (const auto& c : cases) {
    browser_->Get("/account/email");
    const HttpResponse page = browser_->PostForm(
        "/account/email", {{"email", c.email}, {"emailConfirmation", c.confirmation}});
    EXPECT_EQ(page.status, 200) << c.message;
    EXPECT_THAT(page.body, HasSubstr(Escaped(c.message)));
    // The form gives back the address as it was typed, while the stored one must stay untouched.
    EXPECT_THAT(page.body, HasSubstr("value=\"" + c.email + "\""));
    EXPECT_EQ(Reload().Email, "ann@example.test");
  }
}

TEST_F(AccountContactTest, TheVerificationLinkIsThrottledVerifiesOnceAndExpires) {
  LogCapture logs(LogCapture::Audit::On);
  // SMTP off: refused before any code is stored.
  HttpResponse sent = SendEmail();
  EXPECT_EQ(sent.status, 500);
  EXPECT_EQ(nlohmann::json::parse(sent.body).value("error", ""), "server_error");
  EXPECT_TRUE(Reload().EmailVerificationCodeEncrypted.empty());

  Configure(true, "");
  sent = SendEmail();
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Compared as text and not parsed, so the order of the members and the final line break are part
  // of what is checked.
  EXPECT_EQ(sent.body,
            R"({"EmailVerified":false,"EmailVerificationSent":true,)"
            R"("EmailDestination":"ann@example.test","TooManyRequests":false,"WaitInSeconds":0})"
            "\n");
  ASSERT_EQ(emailSender_->Sent().size(), 1u);
  EXPECT_EQ(emailSender_->Sent()[0].To, "ann@example.test");
  EXPECT_EQ(emailSender_->Sent()[0].Subject, "Email verification");
  const std::string link = LastEmailLink();
  ASSERT_THAT(link, HasSubstr("code="));
  EXPECT_THAT(emailSender_->Sent()[0].HtmlBody, HasSubstr(link + "\""));
  // Takes the code from behind the equals sign of the link and makes sure the database column does
  // not contain it in readable form.
  EXPECT_THAT(Reload().EmailVerificationCodeEncrypted,
              Not(HasSubstr(link.substr(link.find('=') + 1))));

  clock_->Advance(30s);
  sent = SendEmail();
  const auto throttled = nlohmann::json::parse(sent.body);
  EXPECT_TRUE(throttled.value("TooManyRequests", false));
  // 30 of 60 seconds have passed, so 30 remain. The mail count below confirms that the refused
  // request sent nothing.
  EXPECT_EQ(throttled.value("WaitInSeconds", 0), 30);
  EXPECT_EQ(emailSender_->Sent().size(), 1u);

  // A wrong code keeps the pending one.
  EXPECT_THAT(browser_->Get("/account/email-verify?code=wrong").body, HasSubstr(kLinkInvalid));
  const HttpResponse verified = browser_->Get(link);
  ASSERT_EQ(verified.status, 302) << verified.body;
  EXPECT_EQ(verified.Header("Location"), server_->Url("/account/email"));
  EXPECT_TRUE(Reload().EmailVerified);
  EXPECT_TRUE(logs.Contains("audit: verified_email;"));
  // Used once: the same link again is invalid, not a server error.
  const HttpResponse again = browser_->Get(link);
  EXPECT_EQ(again.status, 200);
  EXPECT_THAT(again.body, HasSubstr(kLinkInvalid));
  // The clock still stands 30 seconds after the mail, but the answer reports the verified address.
  EXPECT_EQ(nlohmann::json::parse(SendEmail().body).value("EmailVerified", false), true);

  // A new address and a link opened after five minutes.
  browser_->Get("/account/email");
  browser_->PostForm("/account/email",
                     {{"email", "ann2@example.test"}, {"emailConfirmation", "ann2@example.test"}});
  ASSERT_EQ(SendEmail().status, 200);
  // One second beyond the five minutes. The jump outlives the tokens as well, so a new session is
  // set before the link is opened; otherwise the answer would not come from the link check.
  clock_->Advance(301s);
  SignInAgain();
  const HttpResponse late = browser_->Get(LastEmailLink());
  EXPECT_EQ(late.status, 200);
  EXPECT_THAT(late.body, HasSubstr(kLinkInvalid));
  EXPECT_FALSE(Reload().EmailVerified);
  // An empty code counts as a server error, unlike the wrong code above, which gets the ordinary
  // page with a message.
  EXPECT_EQ(browser_->Get("/account/email-verify?code=").status, 500);
}

TEST_F(AccountContactTest, APhoneIsStoredAsCallingCodeAndNumberAndRefusalsKeepIt) {
  LogCapture logs(LogCapture::Audit::On);
  browser_->Get("/account/phone");
  // The number is trimmed and joined to the calling code with one space: "+1" and " 555 123-4567 "
  // are stored as "+1 555 123-4567". The inner space and hyphen stay.
  HttpResponse posted = browser_->PostForm(
      "/account/phone", {{"phoneCountry", "+1"}, {"phoneNumber", " 555 123-4567 "}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(Reload().PhoneNumber, "+1 555 123-4567");
  EXPECT_TRUE(logs.Contains("audit: updated_user_phone;"));
  const HttpResponse page = browser_->Get("/account/phone");
  EXPECT_THAT(page.body, HasSubstr("Your phone number was saved."));
  // The page splits the stored text again, with the number in the input and the calling code as
  // the selected option.
  EXPECT_THAT(page.body, HasSubstr(R"(value="555 123-4567")"));
  EXPECT_EQ(std::regex_search(page.body, std::regex(R"(<option value="\+1" selected>)")), true);

  // The second number has two spaces in a row, where only single separators are allowed. The third
  // has a well-formed number, so its refusal can only be due to the calling code.
  const struct {
    std::string country;
    std::string number;
    std::string message;
  } refused[] = {
      {"", "555 123-4567", "You must select a country for your phone number."},
      {"+44", "555  1234",
       "Please enter a valid number. Phone numbers can contain only digits, and may include "
       "single spaces or hyphens as separators."},
      {"+999", "555", "Phone country is invalid."},
  };
  for (const auto& c : refused) {
    browser_->Get("/account/phone");
    const HttpResponse again = browser_->PostForm(
        "/account/phone", {{"phoneCountry", c.country}, {"phoneNumber", c.number}});
    EXPECT_EQ(again.status, 200);
    EXPECT_THAT(again.body, HasSubstr(c.message));
    EXPECT_THAT(again.body, HasSubstr("value=\"" + c.number + "\""));
    // Still the number saved at the start of the test, so a refusal neither changes nor clears it.
    EXPECT_EQ(Reload().PhoneNumber, "+1 555 123-4567");
  }

  // The blank country with an empty number removes the phone.
  browser_->Get("/account/phone");
  posted = browser_->PostForm("/account/phone", {{"phoneCountry", ""}, {"phoneNumber", ""}});
  ASSERT_EQ(posted.status, 302);
  EXPECT_EQ(Reload().PhoneNumber, "");
}

TEST_F(AccountContactTest, ThePhoneCodeIsRefusedWithoutProviderOrNumberThrottledAndExpires) {
  LogCapture logs(LogCapture::Audit::On);
  StorePhone("+44 7700 900123");
  // No provider, then no number: refused before any code is stored.
  EXPECT_EQ(SendPhone().status, 500);
  Configure(false, "twilio");
  StorePhone("");
  EXPECT_EQ(SendPhone().status, 500);
  // With no issue time stored, the two refused requests have not started a wait, and the send
  // further down succeeds without advancing the clock.
  EXPECT_FALSE(Reload().PhoneNumberVerificationCodeIssuedAt.has_value());
  EXPECT_TRUE(smsSender_->Sent().empty());
  // No code has been issued yet, so there is nothing to enter and the page refuses to open.
  EXPECT_EQ(browser_->Get("/account/phone-verify").status, 500);

  StorePhone("+44 7700 900123");
  HttpResponse sent = SendPhone();
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body,
            R"({"PhoneVerified":false,"PhoneVerificationSent":true,"TooManyRequests":false,)"
            R"("WaitInSeconds":0})"
            "\n");
  ASSERT_EQ(smsSender_->Sent().size(), 1u);
  EXPECT_EQ(smsSender_->Sent()[0].To, "+44 7700 900123");
  const std::string code = LastSmsCode();
  EXPECT_TRUE(std::regex_match(smsSender_->Sent()[0].Body,
                               std::regex("Your verification code is [0-9]{6}")));
  EXPECT_TRUE(logs.Contains("audit: sent_phone_verification_message;"));

  clock_->Advance(30s);
  const auto throttled = nlohmann::json::parse(SendPhone().body);
  EXPECT_TRUE(throttled.value("TooManyRequests", false));
  // The wait for a phone code is 90 seconds: 90 - 30 = 60 remain.
  EXPECT_EQ(throttled.value("WaitInSeconds", 0), 60);

  // After two minutes the right code is refused; a new one may be asked for after 90 seconds.
  clock_->Advance(91s);
  EXPECT_THAT(EnterCode(code).body, HasSubstr(kCodeInvalid));
  EXPECT_FALSE(Reload().PhoneNumberVerified);
  ASSERT_EQ(SendPhone().status, 200);
  HttpResponse entered = EnterCode(LastSmsCode());
  ASSERT_EQ(entered.status, 302) << entered.body;
  EXPECT_EQ(entered.Header("Location"), server_->Url("/account/phone"));
  const data::User ann = Reload();
  EXPECT_TRUE(ann.PhoneNumberVerified);
  EXPECT_TRUE(ann.PhoneNumberVerificationCodeEncrypted.empty());
  EXPECT_TRUE(logs.Contains("audit: verified_phone;"));
  // The code was used up by the successful entry, and the page refuses as it did before one was
  // issued.
  EXPECT_EQ(browser_->Get("/account/phone-verify").status, 500);
  // Moves past the 90-second wait, so the answer below cannot be the throttle's.
  clock_->Advance(91s);
  EXPECT_TRUE(nlohmann::json::parse(SendPhone().body).value("PhoneVerified", false));
}

TEST_F(AccountContactTest, FiveWrongCodesWithdrawTheCodeAndTheWaitStillHolds) {
  Configure(false, "twilio");
  StorePhone("+44 7700 900123");
  ASSERT_EQ(SendPhone().status, 200);
  const std::string code = LastSmsCode();
  // Makes sure the entry differs from the code just sent, even if that happens to be 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // The fifth entry gets the same message as the four before it; that the code is gone shows only
  // in the database and on the code page.
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(EnterCode(wrong).body, HasSubstr(kCodeInvalid)) << i;
  }
  EXPECT_TRUE(Reload().PhoneNumberVerificationCodeEncrypted.empty());
  // The code page still opens and says so; the right code no longer verifies.
  EXPECT_THAT(browser_->Get("/account/phone-verify").body, HasSubstr(kCodeInvalid));
  EXPECT_THAT(browser_->PostForm("/account/phone-verify", {{"code", code}}).body,
              HasSubstr(kCodeInvalid));
  EXPECT_FALSE(Reload().PhoneNumberVerified);
  // The clock has not moved since the code was sent. Withdrawing it must not end the wait, or five
  // wrong entries would be a way to get new codes at once.
  EXPECT_TRUE(nlohmann::json::parse(SendPhone().body).value("TooManyRequests", false));

  // A new code counts afresh: four wrong entries, then the right one.
  clock_->Advance(91s);
  ASSERT_EQ(SendPhone().status, 200);
  // Four is one short of the limit. Had the five entries against the first code still counted, the
  // new one would be withdrawn before the right entry below.
  for (int i = 0; i < 4; ++i) {
    EnterCode(wrong);
  }
  EXPECT_EQ(EnterCode(LastSmsCode()).status, 302);
  EXPECT_TRUE(Reload().PhoneNumberVerified);
}

TEST_F(AccountContactTest, ANumberChangeWithdrawsThePendingCodeButKeepsTheWait) {
  Configure(false, "twilio");
  StorePhone("+44 7700 900123");
  ASSERT_EQ(SendPhone().status, 200);
  const std::string code = LastSmsCode();

  // Saving the same number keeps the code; another number withdraws it.
  browser_->Get("/account/phone");
  // Calling code and number join to exactly the stored "+44 7700 900123", so this post changes
  // nothing and the pending code survives.
  browser_->PostForm("/account/phone", {{"phoneCountry", "+44"}, {"phoneNumber", "7700 900123"}});
  EXPECT_FALSE(Reload().PhoneNumberVerificationCodeEncrypted.empty());
  browser_->Get("/account/phone");
  browser_->PostForm("/account/phone", {{"phoneCountry", "+44"}, {"phoneNumber", "7700 900999"}});
  const data::User ann = Reload();
  EXPECT_EQ(ann.PhoneNumber, "+44 7700 900999");
  EXPECT_TRUE(ann.PhoneNumberVerificationCodeEncrypted.empty());
  // The issue time outlives the code on purpose of the wait: it is what the throttle at the end of
  // this test still counts from.
  EXPECT_TRUE(ann.PhoneNumberVerificationCodeIssuedAt.has_value());

  // Posts the old code directly, without opening the code page first as EnterCode does. It was
  // sent to the former number and must not verify the new one.
  EXPECT_THAT(browser_->PostForm("/account/phone-verify", {{"code", code}}).body,
              HasSubstr(kCodeInvalid));
  EXPECT_FALSE(Reload().PhoneNumberVerified);
  clock_->Advance(10s);
  const auto throttled = nlohmann::json::parse(SendPhone().body);
  EXPECT_TRUE(throttled.value("TooManyRequests", false));
  // 90 - 10 = 80 seconds remain, counted from the original send and not from the number change.
  EXPECT_EQ(throttled.value("WaitInSeconds", 0), 80);
}

}  // namespace
}  // namespace quillora::testing
