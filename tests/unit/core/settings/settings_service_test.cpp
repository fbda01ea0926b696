// The settings pages' checks in order, what each save writes, and what the pages are shown, on
// a real database of every engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/senders/sms_sender.hpp"
#include "core/settings/settings_service.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "security/sanitizer.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::LogCapture;

// Stored as the row's AESEncryptionKey in SetUpDatabase, then used by the tests to decrypt what
// the service wrote.
const std::string kKey(32, 'k');

class SettingsServiceTest : public data::testing::MigratedDbTest {
 protected:
  void SetUpDatabase() override {
    // The tests lean on these values: "light" must survive refused themes, and 7200 and 86400 are
    // what the session page shows again for input that is not a number.
    data::Settings s;
    s.AppName = "Quillora";
    s.Issuer = "http://localhost:8080";
    s.UITheme = "light";
    s.PasswordPolicy = data::PasswordPolicy::Low;
    s.TokenExpirationInSeconds = 300;
    s.RefreshTokenOfflineIdleTimeoutInSeconds = 2592000;
    s.RefreshTokenOfflineMaxLifetimeInSeconds = 5184000;
    s.UserSessionIdleTimeoutInSeconds = 7200;
    s.UserSessionMaxLifetimeInSeconds = 86400;
    s.SessionAuthenticationKey = std::string(64, 'a');
    s.SessionEncryptionKey = std::string(32, 'b');
    s.AESEncryptionKey = kKey;
    ASSERT_TRUE(db().SaveSettings(s));
    // The probe never opens a socket. It notes each "host:port" it is asked for and fails for
    // down.example.com only, so the connection error has a fixed text.
    service_.emplace(db(), sanitizer_, [this](std::string_view host, std::int64_t port) -> Status {
      probed_.push_back(std::string(host) + ":" + std::to_string(port));
      if (host == "down.example.com") {
        return Fail("dial tcp down.example.com:25: connection refused");
      }
      return {};
    });
  }

  // Reads the row anew on each call, so the expectations see what reached the database and not an
  // object the service was handed.
  data::Settings Stored() {
    auto s = db().GetSettings();
    EXPECT_TRUE(s && *s);
    return **s;
  }
  // "" for success, the refusal's text, or "failure: " and the error.
  template <class Form, class Save>
  std::string Outcome(Save save, Form& form) {
    // Each save gets freshly loaded settings. The form goes in by reference because the service
    // rewrites its fields, and the tests inspect those changes afterwards.
    auto done = ((*service_).*save)(Stored(), form, "admin-subject");
    if (done) {
      return "";
    }
    // The prefix lets a table of cases tell a refusal meant for the user from an internal error,
    // even if their texts were alike.
    return done.error().IsValidation() ? done.error().AsValidation()->description
                                       : "failure: " + done.error().Message();
  }

  security::InputSanitizer sanitizer_;
  std::optional<SettingsService> service_;
  // Collects calls from every save in a test, refused ones included; clear it before checking a
  // single save.
  std::vector<std::string> probed_;
};

TEST_P(SettingsServiceTest, GeneralChecksInOrder) {
  const std::string tooLongUri = "https://example.com/" + std::string(41, 'p');  // 61 bytes
  struct Case {
    std::string appName, issuer, policy;
    std::string outcome;
  };
  // In these rows an issuer with a colon gets the URI message and one without gets the identifier
  // message. The 60-byte URI passes where the 61-byte one fails, so the limit is inclusive. An
  // empty app name is accepted.
  const Case cases[] = {
      {std::string(31, 'a'), "issuer", "none",
       "App name is too long. The maximum length is 30 characters."},
      // Bytes, not characters: 16 two-byte letters are 32 bytes.
      {"éééééééééééééééé", "issuer", "none",
       "App name is too long. The maximum length is 30 characters."},
      {"", "a--b", "none",
       "Invalid issuer. It must start with a letter, can include letters, numbers, dashes, and "
       "underscores, but cannot end with a dash or underscore, or have two consecutive dashes or "
       "underscores."},
      {"", "issuer_", "none",
       "Invalid issuer. It must start with a letter, can include letters, numbers, dashes, and "
       "underscores, but cannot end with a dash or underscore, or have two consecutive dashes or "
       "underscores."},
      {"", "ab", "none", "Issuer is too short. The minimum length is 3 characters."},
      {"", ":no-scheme", "none", "Invalid issuer. Please enter a valid URI."},
      {"", "http://exa mple.com", "none", "Invalid issuer. Please enter a valid URI."},
      {"", "http://example.com/%zz", "none", "Invalid issuer. Please enter a valid URI."},
      {"", tooLongUri, "none", "Issuer is too long. The maximum length is 60 characters."},
      {"", std::string(61, 'a'), "none",
       "Issuer is too long. The maximum length is 60 characters."},
      {"", "issuer", "strong", "failure: invalid password policy strong"},
      {"", tooLongUri.substr(0, 60), "high", ""},
      {"", "urn:example:issuer", "medium", ""},
      {"  My App  ", "  my-issuer  ", "none", ""},
  };
  // Accepted rows really save, so the checks after the loop see the values of the last one, with
  // its outer spaces trimmed.
  for (const Case& c : cases) {
    GeneralSettingsForm form{c.appName, c.issuer, c.policy, true, true};
    EXPECT_EQ(Outcome(&SettingsService::SaveGeneralSettings, form), c.outcome) << c.issuer;
  }
  const auto s = Stored();
  EXPECT_EQ(s.AppName, "My App");
  EXPECT_EQ(s.Issuer, "my-issuer");
  EXPECT_EQ(s.PasswordPolicy, data::PasswordPolicy::None);
  EXPECT_TRUE(s.SelfRegistrationRequiresEmailVerification);

  // Verification cannot stay on without self-registration; markup is stripped.
  GeneralSettingsForm form{"<b>Team</b>", "issuer", "low", false, true};
  ASSERT_EQ(Outcome(&SettingsService::SaveGeneralSettings, form), "");
  EXPECT_FALSE(Stored().SelfRegistrationEnabled);
  EXPECT_FALSE(Stored().SelfRegistrationRequiresEmailVerification);
  EXPECT_EQ(Stored().AppName, "Team");
  // Converts the stored enum back to the form's text, which must be the same word that was
  // submitted.
  EXPECT_EQ(GeneralSettingsFormOf(Stored()).PasswordPolicy, "low");
}

TEST_P(SettingsServiceTest, ThemeIsOneOfTheListOrTheDefault) {
  // The rows share one database, so their order matters: the two refused themes must leave "light"
  // from the setup in place, and only then does "dracula" replace it. Names are case-sensitive, so
  // "Dark" is refused although "dark" is a theme. Blank input is stored as an empty string.
  for (const auto& [choice, outcome, stored] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Dark", "Invalid theme.", "light"},
           {"rainbow", "Invalid theme.", "light"},
           {"  dracula ", "", "dracula"},
           {"   ", "", ""}}) {
    UIThemeForm form{choice};
    EXPECT_EQ(Outcome(&SettingsService::SaveUIThemeSettings, form), outcome) << choice;
    EXPECT_EQ(Stored().UITheme, stored) << choice;
  }
}

TEST_P(SettingsServiceTest, SessionChecksInOrder) {
  struct Case {
    std::string idle, max;
    std::string outcome;
    SessionSettingsForm shownAgain;
  };
  // A field that does not parse is reset to the stored value while the other stays as typed: "abc"
  // and "x" come back as "7200" and "x". Numbers that parse but break a rule are shown unchanged.
  // The refused rows must stay ahead of the accepted ones, since a save would change the 7200 and
  // 86400 they expect.
  const Case cases[] = {
      {"abc", "x", "Invalid value for user session - idle timeout in seconds.", {"7200", "x"}},
      {"60", " 900", "Invalid value for user session - max lifetime in seconds.", {"60", "86400"}},
      {"0", "-5", "User session - idle timeout in seconds must be greater than zero.", {"0", "-5"}},
      {"5", "-5", "User session - max lifetime in seconds must be greater than zero.", {"5", "-5"}},
      {"160000001",
       "160000002",
       "User session - idle timeout in seconds cannot be greater than 160000000.",
       {"160000001", "160000002"}},
      {"5",
       "160000001",
       "User session - max lifetime in seconds cannot be greater than 160000000.",
       {"5", "160000001"}},
      {"3600",
       "1800",
       "User session - the idle timeout cannot be greater than the max lifetime.",
       {"3600", "1800"}},
      {"99999999999999999999",
       "1",
       "Invalid value for user session - idle timeout in seconds.",
       {"7200", "1"}},
      {"+1800", "1800", "", {"+1800", "1800"}},
      {"160000000", "160000000", "", {"160000000", "160000000"}},
  };
  // The 20-digit number does not fit in 64 bits and therefore counts as invalid, not as too large.
  // "+1800" parses, and an idle timeout equal to the max lifetime is allowed.
  for (const Case& c : cases) {
    SessionSettingsForm form{c.idle, c.max};
    EXPECT_EQ(Outcome(&SettingsService::SaveSessionSettings, form), c.outcome) << c.idle;
    EXPECT_EQ(form.UserSessionIdleTimeoutInSeconds, c.shownAgain.UserSessionIdleTimeoutInSeconds);
    EXPECT_EQ(form.UserSessionMaxLifetimeInSeconds, c.shownAgain.UserSessionMaxLifetimeInSeconds);
  }
  // 160000000 itself is accepted; the limit refuses only what lies above it.
  EXPECT_EQ(Stored().UserSessionIdleTimeoutInSeconds, 160000000);
  EXPECT_EQ(Stored().UserSessionMaxLifetimeInSeconds, 160000000);
}

TEST_P(SettingsServiceTest, TokenChecksInOrder) {
  struct Case {
    TokenSettingsForm form;
    std::string outcome;
  };
  // Unlike the session page, each field is parsed and range-checked before the next one is looked
  // at. With "0" and "x" the complaint is about the zero, not about the unreadable second field.
  const Case cases[] = {
      {{"x", "1", "1"}, "Invalid value for token expiration in seconds."},
      {{"0", "x", "1"}, "Token expiration in seconds must be greater than zero."},
      {{"160000001", "x", "1"}, "Token expiration in seconds cannot be greater than 160000000."},
      {{"60", "1.5", "1"}, "Invalid value for refresh token offline - idle timeout in seconds."},
      {{"60", "-1", "x"},
       "Refresh token offline - idle timeout in seconds must be greater than zero."},
      {{"60", "160000001", "x"},
       "Refresh token offline - idle timeout in seconds cannot be greater than 160000000."},
      {{"60", "10", ""}, "Invalid value for refresh token offline - max lifetime in seconds."},
      {{"60", "10", "0"},
       "Refresh token offline - max lifetime in seconds must be greater than zero."},
      {{"60", "10", "160000001"},
       "Refresh token offline - max lifetime in seconds cannot be greater than 160000000."},
      {{"60", "20", "10"},
       "Refresh token offline - idle timeout cannot be greater than max lifetime."},
      {{"90", "20", "20", true}, ""},
  };
  // A copy per case, because the table is const and a save may rewrite the form.
  for (Case c : cases) {
    EXPECT_EQ(Outcome(&SettingsService::SaveTokenSettings, c.form), c.outcome)
        << c.form.TokenExpirationInSeconds;
  }
  const auto s = Stored();
  // Only the last row passes every check, so these are its values. Its 20 and 20 show that equal
  // idle and max values are allowed.
  EXPECT_EQ(s.TokenExpirationInSeconds, 90);
  EXPECT_EQ(s.RefreshTokenOfflineIdleTimeoutInSeconds, 20);
  EXPECT_EQ(s.RefreshTokenOfflineMaxLifetimeInSeconds, 20);
  EXPECT_TRUE(s.IncludeOpenIDConnectClaimsInAccessToken);

  // A field that is not a number shows the stored value again.
  TokenSettingsForm form{"60", "20", "many"};
  EXPECT_NE(Outcome(&SettingsService::SaveTokenSettings, form), "");
  // "20" comes from the row saved by the loop above. The expiration keeps the typed "60", although
  // 90 is stored, because that field did parse.
  EXPECT_EQ(form.RefreshTokenOfflineMaxLifetimeInSeconds, "20");
  EXPECT_EQ(form.TokenExpirationInSeconds, "60");
}

// A form that passes every check. The host and username carry outer spaces and the sender address
// has capitals; a save is expected to trim the former and lower-case the latter.
SMTPSettingsForm GoodSmtp() {
  return {true,   " mail.example.com ", "587", "starttls", " mailer ", "s3cret",
          "Team", "NoReply@Example.com"};
}

TEST_P(SettingsServiceTest, SmtpChecksInOrder) {
  // Starts from the good form and applies one change, so whatever is refused comes from the fields
  // the lambda touches.
  auto with = [](auto change) {
    SMTPSettingsForm f = GoodSmtp();
    change(f);
    return f;
  };
  const std::string long61 = std::string(49, 'a') + "@example.com";  // 61 bytes
  struct Case {
    SMTPSettingsForm form;
    std::string outcome;
  };
  // Many rows break two rules at once, and the expected text shows which check comes first. The
  // order is: required fields, host length, port, connection, encryption, username, from name, and
  // last the from email's length and form.
  const Case cases[] = {
      {with([](auto& f) {
         // Host and port are both missing; the host is reported.
         f.SMTPHost = "";
         f.SMTPPort = "";
       }),
       "SMTP host is required."},
      {with([](auto& f) {
         f.SMTPPort = "";
         f.SMTPFromEmail = "";
       }),
       "SMTP port is required."},
      {with([](auto& f) {
         // The missing sender address wins over the unreadable port, so all required fields are
         // checked before any value is examined.
         f.SMTPFromEmail = "";
         f.SMTPPort = "x";
       }),
       "SMTP from email is required."},
      {with([](auto& f) {
         // The host's length is checked before the port is parsed.
         f.SMTPHost = std::string(121, 'h');
         f.SMTPPort = "x";
       }),
       "SMTP host must be less than 120 characters."},
      {with([](auto& f) { f.SMTPPort = "25 "; }), "SMTP port must be an integer number."},
      {with([](auto& f) { f.SMTPPort = "0"; }), "SMTP port must be between 1 and 65535."},
      {with([](auto& f) { f.SMTPPort = "65536"; }), "SMTP port must be between 1 and 65535."},
      {with([](auto& f) {
         // The probe runs before the encryption is validated, so the connection error hides the
         // bad "x".
         f.SMTPHost = "down.example.com";
         f.SMTPPort = "25";
         f.SMTPEncryption = "x";
       }),
       "Unable to connect to the SMTP server: dial tcp down.example.com:25: connection refused"},
      {with([](auto& f) { f.SMTPEncryption = "SSL/TLS"; }), "Invalid SMTP encryption."},
      {with([](auto& f) { f.SMTPEncryption = ""; }), "Invalid SMTP encryption."},
      {with([](auto& f) {
         f.SMTPUsername = std::string(61, 'u');
         f.SMTPFromName = std::string(61, 'n');
       }),
       "SMTP username must be less than 60 characters."},
      {with([&](auto& f) {
         // The from name and from email are both 61 bytes long; the name is reported first.
         f.SMTPFromName = std::string(61, 'n');
         f.SMTPFromEmail = long61;
       }),
       "SMTP from name must be less than 60 characters."},
      {with([&](auto& f) { f.SMTPFromEmail = long61; }),
       "SMTP from email must be less than 60 characters."},
      {with([](auto& f) { f.SMTPFromEmail = "not-an-address"; }),
       "Invalid SMTP from email address."},
  };
  // The form is copied for each case, since the save blanks the password in it even when it
  // refuses.
  for (Case c : cases) {
    EXPECT_EQ(Outcome(&SettingsService::SaveSMTPSettings, c.form), c.outcome);
    EXPECT_EQ(c.form.SMTPPassword, "");  // never shown again
  }
  // Not one of the refused forms may have switched SMTP on.
  EXPECT_FALSE(Stored().SMTPEnabled);

  // Refused cases that got as far as the connection check were recorded too, so the list is
  // emptied before the one save that is examined.
  probed_.clear();
  SMTPSettingsForm form = GoodSmtp();
  ASSERT_EQ(Outcome(&SettingsService::SaveSMTPSettings, form), "");
  // The probe dials the host that is stored: trimmed.
  EXPECT_EQ(probed_, std::vector<std::string>{"mail.example.com:587"});
  auto s = Stored();
  EXPECT_TRUE(s.SMTPEnabled);
  EXPECT_EQ(s.SMTPHost, "mail.example.com");
  EXPECT_EQ(s.SMTPPort, 587);
  EXPECT_EQ(s.SMTPEncryption, "starttls");
  EXPECT_EQ(s.SMTPUsername, "mailer");
  EXPECT_EQ(s.SMTPFromName, "Team");
  EXPECT_EQ(s.SMTPFromEmail, "noreply@example.com");
  // The column holds ciphertext, so the check decrypts it with the key from the same settings row.
  EXPECT_EQ(*security::DecryptText(s.SMTPPasswordEncrypted, kKey), "s3cret");

  // What the page shows: never the password.
  const SMTPSettingsForm shown = SMTPSettingsFormOf(s);
  EXPECT_EQ(shown.SMTPPassword, "");
  EXPECT_EQ(shown.SMTPHost, "mail.example.com");
  EXPECT_EQ(shown.SMTPPort, "587");

  // An empty password field keeps the stored one; a typed one replaces it.
  form = GoodSmtp();
  form.SMTPPassword = "";
  // The changed port proves that this save went through, so the unchanged password below is not
  // just left over from a save that never happened.
  form.SMTPPort = "2525";
  ASSERT_EQ(Outcome(&SettingsService::SaveSMTPSettings, form), "");
  EXPECT_EQ(Stored().SMTPPort, 2525);
  EXPECT_EQ(*security::DecryptText(Stored().SMTPPasswordEncrypted, kKey), "s3cret");
  form = GoodSmtp();
  form.SMTPPassword = "n3w";
  ASSERT_EQ(Outcome(&SettingsService::SaveSMTPSettings, form), "");
  EXPECT_EQ(*security::DecryptText(Stored().SMTPPasswordEncrypted, kKey), "n3w");

  // Off clears every SMTP value without a check; the page then offers port 587.
  form = SMTPSettingsForm{};
  // With SMTP on, this port would be refused as not an integer. Here it must be ignored.
  form.SMTPPort = "nonsense";
  ASSERT_EQ(Outcome(&SettingsService::SaveSMTPSettings, form), "");
  s = Stored();
  EXPECT_FALSE(s.SMTPEnabled);
  EXPECT_EQ(s.SMTPHost, "");
  // Port 0 marks the cleared state. SMTPSettingsFormOf turns it into "587" for the page, while the
  // encryption is stored as "none" and not as an empty string.
  EXPECT_EQ(s.SMTPPort, 0);
  EXPECT_EQ(s.SMTPEncryption, "none");
  EXPECT_EQ(s.SMTPUsername, "");
  EXPECT_EQ(s.SMTPPasswordEncrypted, "");
  EXPECT_EQ(s.SMTPFromEmail, "");
  EXPECT_EQ(SMTPSettingsFormOf(s).SMTPPort, "587");
}

TEST_P(SettingsServiceTest, SmsChecksAndTheStoredToken) {
  struct Case {
    SMSSettingsForm form;
    std::string outcome;
  };
  // The refused rows have to run before the accepted last one. An empty token is an error only
  // while no configuration is stored; after a save it would mean keeping the old token.
  const Case cases[] = {
      {{"twilio", "", "tok", "+1"}, "Account SID must be between 1 and 60 characters"},
      {{"twilio", std::string(61, 's'), "tok", "+1"},
       "Account SID must be between 1 and 60 characters"},
      {{"twilio", "AC1", "", "+15550100"}, "Auth token must be between 1 and 60 characters"},
      {{"twilio", "AC1", std::string(61, 't'), "+15550100"},
       "Auth token must be between 1 and 60 characters"},
      {{"twilio", "AC1", "tok", "+1 555-0100"},
       "Please enter a valid number. Example: +1 555 555 5555."},
      {{"twilio", "AC1", "tok", "15550100"},
       "Please enter a valid number. Example: +1 555 555 5555."},
      {{"twilio", "AC1", "tok", "+1  555"},
       "Please enter a valid number. Example: +1 555 555 5555."},
      {{"twilio", "AC1", "tok", "+1 555 555 555 555 555"},
       "The phone number must not exceed 20 characters in length."},
      {{"Twilio", "AC1", "tok", "+1"}, "failure: unsupported SMS provider: Twilio"},
      {{"twilio", " AC1 ", "tok", "+1 555 555 5555"}, ""},
  };
  // The phone rows accept a plus sign and digits split by single spaces; a hyphen, a double space
  // or a missing plus is refused. "+1 555 555 555 555 555" has a valid form but is 22 characters
  // long, over the limit of 20. "Twilio" with a capital is an internal failure, not a message for
  // the user.
  for (Case c : cases) {
    EXPECT_EQ(Outcome(&SettingsService::SaveSMSSettings, c.form), c.outcome) << c.form.TwilioFrom;
    // Holds for refused, failed and saved forms alike: the token never goes back to the page.
    EXPECT_EQ(c.form.TwilioAuthToken, "");
  }
  // The configuration is stored encrypted as one value, so it is read back through the loader and
  // not compared column by column.
  auto config = LoadSMSTwilioConfig(Stored());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AccountSID, " AC1 ");  // taken as typed
  EXPECT_EQ(config->AuthToken, "tok");
  EXPECT_EQ(config->From, "+1 555 555 5555");

  // The page shows the account and number, never the token.
  auto shown = SMSSettingsFormOf(Stored());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->SMSProvider, "twilio");
  EXPECT_EQ(shown->TwilioAccountSID, " AC1 ");
  EXPECT_EQ(shown->TwilioFrom, "+1 555 555 5555");
  EXPECT_EQ(shown->TwilioAuthToken, "");

  // With a configuration stored, an empty token keeps the stored one.
  SMSSettingsForm form{"twilio", "AC2", "", "+15550100"};
  // The account changes while the token field is empty, so the save has to merge the new account
  // with the old token.
  ASSERT_EQ(Outcome(&SettingsService::SaveSMSSettings, form), "");
  config = LoadSMSTwilioConfig(Stored());
  EXPECT_EQ(config->AccountSID, "AC2");
  EXPECT_EQ(config->AuthToken, "tok");

  // None deletes the configuration; going back needs the token again.
  form = SMSSettingsForm{};
  // The default form names no provider. Both columns are emptied, which also discards the old
  // token, so the same form with an empty token that would have passed a moment ago is now
  // refused.
  ASSERT_EQ(Outcome(&SettingsService::SaveSMSSettings, form), "");
  EXPECT_EQ(Stored().SMSProvider, "");
  EXPECT_EQ(Stored().SMSConfigEncrypted, "");
  form = SMSSettingsForm{"twilio", "AC2", "", "+15550100"};
  EXPECT_EQ(Outcome(&SettingsService::SaveSMSSettings, form),
            "Auth token must be between 1 and 60 characters");

  // A stored configuration that does not decrypt is a failure for the error page.
  auto broken = Stored();
  // Only this copy in memory is altered; the database row keeps its empty provider.
  broken.SMSProvider = "twilio";
  broken.SMSConfigEncrypted = "garbage";
  EXPECT_FALSE(SMSSettingsFormOf(broken));
}

TEST_P(SettingsServiceTest, EachPageWritesOnlyItsOwnColumns) {
  // Two administrators load the row, then save different pages.
  const data::Settings first = Stored();
  // Both copies are taken before any save, and each is stale by the time it is used again.
  const data::Settings second = Stored();
  GeneralSettingsForm general{"Renamed", "new-issuer", "high", false, false};
  // The saves alternate between the two stale copies. If a save wrote the whole row, the theme
  // save from the second copy would turn the app name "Renamed" back into "Quillora", and the
  // checks below would fail.
  ASSERT_TRUE(service_->SaveGeneralSettings(first, general, "admin-1"));
  UIThemeForm theme{"night"};
  ASSERT_TRUE(service_->SaveUIThemeSettings(second, theme, "admin-2"));
  SessionSettingsForm sessions{"60", "120"};
  ASSERT_TRUE(service_->SaveSessionSettings(first, sessions, "admin-1"));
  TokenSettingsForm tokens{"30", "40", "50", true};
  ASSERT_TRUE(service_->SaveTokenSettings(second, tokens, "admin-2"));
  SMTPSettingsForm smtp = GoodSmtp();
  ASSERT_TRUE(service_->SaveSMTPSettings(first, smtp, "admin-1"));
  SMSSettingsForm sms{"twilio", "AC1", "tok", "+15550100"};
  ASSERT_TRUE(service_->SaveSMSSettings(second, sms, "admin-2"));

  const auto s = Stored();
  EXPECT_EQ(s.AppName, "Renamed");
  EXPECT_EQ(s.Issuer, "new-issuer");
  EXPECT_EQ(s.PasswordPolicy, data::PasswordPolicy::High);
  EXPECT_EQ(s.UITheme, "night");
  EXPECT_EQ(s.UserSessionIdleTimeoutInSeconds, 60);
  EXPECT_EQ(s.UserSessionMaxLifetimeInSeconds, 120);
  EXPECT_EQ(s.TokenExpirationInSeconds, 30);
  EXPECT_EQ(s.RefreshTokenOfflineMaxLifetimeInSeconds, 50);
  EXPECT_TRUE(s.SMTPEnabled);
  EXPECT_EQ(s.SMTPHost, "mail.example.com");
  EXPECT_EQ(s.SMSProvider, "twilio");
  // And nothing else moved.
  EXPECT_EQ(s.SessionAuthenticationKey, first.SessionAuthenticationKey);
  // Losing this key would make the SMTP password and the SMS configuration saved above unreadable.
  EXPECT_EQ(s.AESEncryptionKey, kKey);
}

TEST_P(SettingsServiceTest, SavesAreAuditedWithTheAdministrator) {
  // Capturing has to start before the first save, or its audit lines would be missed.
  LogCapture logs(LogCapture::Audit::On);
  UIThemeForm bad{"nope"};
  // A refused save must leave no audit line, which is why the list below has two entries for three
  // calls.
  EXPECT_FALSE(service_->SaveUIThemeSettings(Stored(), bad, "admin-subject"));
  UIThemeForm theme{"dark"};
  ASSERT_TRUE(service_->SaveUIThemeSettings(Stored(), theme, "admin-subject"));
  SessionSettingsForm sessions{"60", "120"};
  ASSERT_TRUE(service_->SaveSessionSettings(Stored(), sessions, "admin-subject"));
  const auto lines = logs.Lines();
  std::vector<std::string> audits;
  for (const auto& line : lines) {
    if (line.find("audit: ") != std::string::npos) {
      // Drops whatever the logger puts in front of the message, so the comparison does not depend
      // on it.
      audits.push_back(line.substr(line.find("audit: ")));
    }
  }
  // Comparing the whole list checks the number and order of the entries as well as their text.
  EXPECT_EQ(audits,
            (std::vector<std::string>{
                R"(audit: updated_ui_theme_settings; details: {"loggedInUser":"admin-subject"})",
                R"(audit: updated_sessions_settings; details: {"loggedInUser":"admin-subject"})"}));
}

TEST_P(SettingsServiceTest, TestEmailDestination) {
  // A local copy. SMTP is switched on in it further down without saving, which suffices because
  // the validation takes the settings as an argument.
  auto s = Stored();
  auto checked = SettingsService::ValidateTestEmailDestination(s, "a@example.com");
  ASSERT_FALSE(checked);
  // SMTP being off is a plain failure and not a validation error, unlike the two bad addresses
  // below, which carry a text for the user.
  EXPECT_FALSE(checked.error().IsValidation());
  EXPECT_EQ(checked.error().Message(), "SMTP is not enabled");
  s.SMTPEnabled = true;
  EXPECT_EQ(
      SettingsService::ValidateTestEmailDestination(s, "").error().AsValidation()->description,
      "Destination email is required.");
  EXPECT_EQ(
      SettingsService::ValidateTestEmailDestination(s, "nope").error().AsValidation()->description,
      "Please enter a valid email address.");
  EXPECT_TRUE(SettingsService::ValidateTestEmailDestination(s, "a@example.com"));
}

// Runs every test above once per engine, and BackendName makes the engine part of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, SettingsServiceTest,
                         ::testing::Values(data::testing::Backend::Sqlite,
                                           data::testing::Backend::MySql,
                                           data::testing::Backend::Postgres),
                         data::testing::BackendName);

}  // namespace
}  // namespace quillora::core
