// The console's settings pages without their HTML: what each page shows, the checks of each
// form in order, and the save of each page's own columns with its audit record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::data {
class Database;
struct Settings;
}  // namespace quillora::data
namespace quillora::security {
class InputSanitizer;
}

namespace quillora::core {

// Each form holds the page's fields as texts, as submitted (or, from the ...FormOf builders, as
// stored). None of them ever carries a stored password or token back to the browser.

struct GeneralSettingsForm {
  std::string AppName;
  std::string Issuer;
  std::string PasswordPolicy;  // "none", "low", "medium" or "high"
  bool SelfRegistrationEnabled = false;
  bool SelfRegistrationRequiresEmailVerification = false;
};

struct UIThemeForm {
  std::string UITheme;
};

struct SessionSettingsForm {
  std::string UserSessionIdleTimeoutInSeconds;
  std::string UserSessionMaxLifetimeInSeconds;
};

struct TokenSettingsForm {
  std::string TokenExpirationInSeconds;
  std::string RefreshTokenOfflineIdleTimeoutInSeconds;
  std::string RefreshTokenOfflineMaxLifetimeInSeconds;
  bool IncludeOpenIDConnectClaimsInAccessToken = false;
};

struct SMTPSettingsForm {
  bool SMTPEnabled = false;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPEncryption;
  std::string SMTPUsername;
  std::string SMTPPassword;  // write-only: always empty when shown
  std::string SMTPFromName;
  std::string SMTPFromEmail;
};

struct SMSSettingsForm {
  std::string SMSProvider;  // "" or "twilio"
  std::string TwilioAccountSID;
  std::string TwilioAuthToken;  // write-only: always empty when shown
  std::string TwilioFrom;
};

// The stored values as each page shows them.
GeneralSettingsForm GeneralSettingsFormOf(const data::Settings& settings);
UIThemeForm UIThemeFormOf(const data::Settings& settings);
SessionSettingsForm SessionSettingsFormOf(const data::Settings& settings);
TokenSettingsForm TokenSettingsFormOf(const data::Settings& settings);
// A stored port of 0 shows as 587; the password field is empty.
SMTPSettingsForm SMTPSettingsFormOf(const data::Settings& settings);
// Decrypts the stored Twilio configuration for its account SID and number; the auth token
// field is empty. A configuration that does not decrypt or parse is an error.
Result<SMSSettingsForm> SMSSettingsFormOf(const data::Settings& settings);

// "Optionally signed 64-bit decimal, no blanks": anything else is not an integer.
std::optional<std::int64_t> ParseSettingsInteger(std::string_view text);

// Opens and closes a TCP connection to host and port (the SMTP reachability check).
using TcpProbe = std::function<Status(std::string_view host, std::int64_t port)>;

class SettingsService {
 public:
  // `probe` defaults to TestTCPConnection.
  SettingsService(data::Database& db, const security::InputSanitizer& sanitizer,
                  TcpProbe probe = {});

  // Every Save checks the form against `current` (the request's settings row) in the page's
  // order and answers the first refusal as a ValidationError; `form` then holds what the page
  // shows again (a number field that is not a number gets the stored value back; passwords and
  // tokens are emptied). Any other error is a failure for the error page. On success only the
  // page's own columns are written, and the audit record names `loggedInUser`.
  Status SaveGeneralSettings(const data::Settings& current, GeneralSettingsForm& form,
                             std::string_view loggedInUser);
  Status SaveUIThemeSettings(const data::Settings& current, UIThemeForm& form,
                             std::string_view loggedInUser);
  Status SaveSessionSettings(const data::Settings& current, SessionSettingsForm& form,
                             std::string_view loggedInUser);
  Status SaveTokenSettings(const data::Settings& current, TokenSettingsForm& form,
                           std::string_view loggedInUser);
  Status SaveSMTPSettings(const data::Settings& current, SMTPSettingsForm& form,
                          std::string_view loggedInUser);
  Status SaveSMSSettings(const data::Settings& current, SMSSettingsForm& form,
                         std::string_view loggedInUser);

  // The test e-mail's destination: SMTP disabled is a failure ("SMTP is not enabled"), an empty
  // or malformed address a refusal.
  static Status ValidateTestEmailDestination(const data::Settings& current,
                                             std::string_view destination);

 private:
  data::Database& db_;
  const security::InputSanitizer& sanitizer_;
  TcpProbe probe_;
};

}  // namespace quillora::core
