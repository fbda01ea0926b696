/*
 * Turns the stored settings into editable forms and saves edited forms back, one group of settings
 * at a time. Each save checks the form, stops at the first problem, copies the current row,
 * changes only its own group's fields, stores the copy and then writes an audit event. Nothing is
 * stored or audited when a check fails, and nothing is audited when the database refuses. Forms
 * are passed by reference because saves tidy them: some texts are trimmed, unreadable lifetimes go
 * back to the stored value and secrets are removed. Secrets are encrypted with the key held in the
 * same settings row.
 */
#include "core/settings/settings_service.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/text.hpp"
#include "core/account/email_validator.hpp"
#include "core/reference/themes.hpp"
#include "core/senders/sms_sender.hpp"
#include "core/senders/tcp_probe.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "security/sanitizer.hpp"

namespace quillora::core {
namespace {

// The text limits are compared with std::string::size(), so they count bytes: a letter that takes
// two bytes in UTF-8 counts twice.
constexpr std::size_t kMaxAppName = 30;
constexpr std::size_t kMinIssuer = 3;
constexpr std::size_t kMaxIssuer = 60;
// In seconds, a little over five years; it caps session and token lifetimes alike, and keeps them
// far below the range of the 64-bit fields.
constexpr std::int64_t kMaxLifetime = 160000000;
constexpr std::size_t kMaxSmtpHost = 120;
constexpr std::size_t kMaxSmtpField = 60;
constexpr std::int64_t kDefaultSmtpPort = 587;
constexpr std::size_t kMaxTwilioField = 60;
constexpr std::size_t kMaxTwilioFrom = 20;

std::string Trim(std::string_view s) {
  return std::string(TrimSpace(s));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// For input the user can correct. Other failures, such as a decryption error or an unknown
// provider, go through Fail instead, so the two kinds stay distinct for the caller.
tl::unexpected<Error> Refuse(std::string description) {
  return FailValidation("", std::move(description));
}

// Replaces the first "%v" only. The text must contain one: without it, find returns npos and
// replace throws std::out_of_range.
std::string Format(std::string_view text, std::int64_t n) {
  std::string out(text);
  out.replace(out.find("%v"), 2, std::to_string(n));
  return out;
}

// The inner call fills the first placeholder and the outer one the next: "between %v and %v" with
// 1 and 60 becomes "between 1 and %v", then "between 1 and 60".
std::string Format(std::string_view text, std::int64_t a, std::int64_t b) {
  return Format(Format(text, a), b);
}

void Audit(std::string_view event, std::string_view loggedInUser) {
  log::LogAudit(event, {{"loggedInUser", std::string(loggedInUser)}});
}

// A letter first, then letters, digits, dashes and underscores, ending with a letter or digit,
// with no two dashes or underscores in a row.
bool IsIdentifier(std::string_view s) {
  // The optional group lets a single letter match. The pattern alone would allow repeated dashes,
  // hence the two searches after it; they look for equal pairs, so "a--b" fails while "a-_b"
  // passes.
  static const RE2 kPattern(R"(^[a-zA-Z]([a-zA-Z0-9_-]*[a-zA-Z0-9])?$)");
  return RE2::FullMatch(s, kPattern) && s.find("--") == std::string_view::npos &&
         s.find("__") == std::string_view::npos;
}

// An absolute URI ("scheme:" and the rest) or an absolute path, as a request target may be
// written: no blanks or control characters, and every "%" starts an escape.
bool IsRequestUri(std::string_view s) {
  static const RE2 kScheme(R"(^[a-zA-Z][a-zA-Z0-9+.-]*:.*)");
  if (s.empty() || !(s.front() == '/' || RE2::FullMatch(s, kScheme))) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) {
      return false;
    }
    // The length test comes first so that the two digits are read only when they exist: "%41"
    // passes, while a text ending in "%4" is refused without reading past its end.
    if (c == '%' && (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
      return false;
    }
  }
  return true;
}

// The messages for one lifetime field, one for each check it can fail. `tooLarge` must contain a
// "%v" for the limit.
struct LifetimeTexts {
  std::string_view invalid;
  std::string_view notPositive;
  std::string_view tooLarge;
};

}  // namespace

// Reads a whole decimal number with an optional sign. Blanks are not skipped, so " 60" gives no
// value, and neither does a number beyond 64 bits. Range checks are left to the callers, as zero
// and negative numbers are read normally.
std::optional<std::int64_t> ParseSettingsInteger(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a minus but no plus, so the plus is removed here: "+60" reads as 60.
  // Without the inner check, "+-5" would then read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Comparing `ptr` with the end refuses trailing text: for "12a" the parser stops at the "a" with
  // 12 read and no error.
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

GeneralSettingsForm GeneralSettingsFormOf(const data::Settings& s) {
  return {s.AppName, s.Issuer, data::String(s.PasswordPolicy), s.SelfRegistrationEnabled,
          s.SelfRegistrationRequiresEmailVerification};
}

UIThemeForm UIThemeFormOf(const data::Settings& s) {
  return {s.UITheme};
}

SessionSettingsForm SessionSettingsFormOf(const data::Settings& s) {
  return {std::to_string(s.UserSessionIdleTimeoutInSeconds),
          std::to_string(s.UserSessionMaxLifetimeInSeconds)};
}

TokenSettingsForm TokenSettingsFormOf(const data::Settings& s) {
  return {std::to_string(s.TokenExpirationInSeconds),
          std::to_string(s.RefreshTokenOfflineIdleTimeoutInSeconds),
          std::to_string(s.RefreshTokenOfflineMaxLifetimeInSeconds),
          s.IncludeOpenIDConnectClaimsInAccessToken};
}

// The password is left out on purpose of the form's contract with SaveSMTPSettings, where an empty
// password means that the stored one stays.
SMTPSettingsForm SMTPSettingsFormOf(const data::Settings& s) {
  SMTPSettingsForm form;
  form.SMTPEnabled = s.SMTPEnabled;
  form.SMTPHost = s.SMTPHost;
  // A disabled configuration is stored with port 0, so the form offers 587 in its place.
  form.SMTPPort = std::to_string(s.SMTPPort == 0 ? kDefaultSmtpPort : s.SMTPPort);
  form.SMTPEncryption = s.SMTPEncryption;
  form.SMTPUsername = s.SMTPUsername;
  form.SMTPFromName = s.SMTPFromName;
  form.SMTPFromEmail = s.SMTPFromEmail;
  return form;
}

// Can fail, unlike the other form builders, because the account and number must be decrypted
// first. The auth token is not copied into the form; SaveSMSSettings takes an empty one as "keep
// the stored token".
Result<SMSSettingsForm> SMSSettingsFormOf(const data::Settings& s) {
  SMSSettingsForm form;
  form.SMSProvider = s.SMSProvider;
  if (s.SMSProvider == "twilio") {
    auto config = LoadSMSTwilioConfig(s);
    if (!config) {
      return Fail(config.error());
    }
    form.TwilioAccountSID = config->AccountSID;
    form.TwilioFrom = config->From;
  }
  return form;
}

SettingsService::SettingsService(data::Database& db, const security::InputSanitizer& sanitizer,
                                 TcpProbe probe)
    : db_(db),
      sanitizer_(sanitizer),
      probe_(probe ? std::move(probe) : TcpProbe(TestTCPConnection)) {}

Status SettingsService::SaveGeneralSettings(const data::Settings& current,
                                            GeneralSettingsForm& form,
                                            std::string_view loggedInUser) {
  // The trimmed texts are written back to the form, so the caller sees them even when the save is
  // refused. The limits below apply to the trimmed text, before the sanitizer runs.
  form.AppName = Trim(form.AppName);
  form.Issuer = Trim(form.Issuer);
  if (form.AppName.size() > kMaxAppName) {
    return Refuse(
        Format("App name is too long. The maximum length is %v characters.", kMaxAppName));
  }
  // A colon decides which rule applies: "my-issuer" must be an identifier, "urn:my-issuer" a URI.
  // A path without a colon therefore goes to the identifier rule and fails there. The minimum
  // length is checked only for identifiers, the maximum for both.
  if (form.Issuer.find(':') == std::string::npos) {
    if (!IsIdentifier(form.Issuer)) {
      return Refuse(
          "Invalid issuer. It must start with a letter, can include letters, numbers, dashes, and "
          "underscores, but cannot end with a dash or underscore, or have two consecutive dashes "
          "or underscores.");
    }
    if (form.Issuer.size() < kMinIssuer) {
      return Refuse(
          Format("Issuer is too short. The minimum length is %v characters.", kMinIssuer));
    }
  } else if (!IsRequestUri(form.Issuer)) {
    return Refuse("Invalid issuer. Please enter a valid URI.");
  }
  if (form.Issuer.size() > kMaxIssuer) {
    return Refuse(Format("Issuer is too long. The maximum length is %v characters.", kMaxIssuer));
  }
  auto policy = data::PasswordPolicyFromString(form.PasswordPolicy);
  if (!policy) {
    return Fail(policy.error());
  }
  data::Settings changed = current;
  changed.AppName = sanitizer_.Sanitize(form.AppName);
  changed.Issuer = sanitizer_.Sanitize(form.Issuer);
  changed.PasswordPolicy = *policy;
  changed.SelfRegistrationEnabled = form.SelfRegistrationEnabled;
  // Verification is stored as on only together with self-registration, so turning registration off
  // also clears it, whatever the form says.
  changed.SelfRegistrationRequiresEmailVerification =
      form.SelfRegistrationEnabled && form.SelfRegistrationRequiresEmailVerification;
  if (auto saved = db_.SaveGeneralSettings(changed); !saved) {
    return saved;
  }
  Audit("updated_general_settings", loggedInUser);
  return {};
}

Status SettingsService::SaveUIThemeSettings(const data::Settings& current, UIThemeForm& form,
                                            std::string_view loggedInUser) {
  form.UITheme = Trim(form.UITheme);
  // An empty theme is accepted and stored as it is; any other must equal a known name exactly,
  // case included.
  if (!form.UITheme.empty()) {
    const auto themes = GetUIThemes();
    if (std::find(themes.begin(), themes.end(), form.UITheme) == themes.end()) {
      return Refuse("Invalid theme.");
    }
  }
  data::Settings changed = current;
  changed.UITheme = form.UITheme;
  if (auto saved = db_.SaveUIThemeSettings(changed); !saved) {
    return saved;
  }
  Audit("updated_ui_theme_settings", loggedInUser);
  return {};
}

Status SettingsService::SaveSessionSettings(const data::Settings& current,
                                            SessionSettingsForm& form,
                                            std::string_view loggedInUser) {
  // Both texts are parsed before either range is checked, so an unreadable max lifetime is
  // reported ahead of an idle timeout of zero. Only an unreadable text is put back to the stored
  // value; a number out of range stays in the form as typed.
  const auto idle = ParseSettingsInteger(form.UserSessionIdleTimeoutInSeconds);
  if (!idle) {
    form.UserSessionIdleTimeoutInSeconds = std::to_string(current.UserSessionIdleTimeoutInSeconds);
    return Refuse("Invalid value for user session - idle timeout in seconds.");
  }
  const auto max = ParseSettingsInteger(form.UserSessionMaxLifetimeInSeconds);
  if (!max) {
    form.UserSessionMaxLifetimeInSeconds = std::to_string(current.UserSessionMaxLifetimeInSeconds);
    return Refuse("Invalid value for user session - max lifetime in seconds.");
  }
  if (*idle <= 0) {
    return Refuse("User session - idle timeout in seconds must be greater than zero.");
  }
  if (*max <= 0) {
    return Refuse("User session - max lifetime in seconds must be greater than zero.");
  }
  if (*idle > kMaxLifetime) {
    return Refuse(
        Format("User session - idle timeout in seconds cannot be greater than %v.", kMaxLifetime));
  }
  if (*max > kMaxLifetime) {
    return Refuse(
        Format("User session - max lifetime in seconds cannot be greater than %v.", kMaxLifetime));
  }
  // Equal values are allowed: 3600 and 3600 pass, while an idle timeout of 3600 with a max
  // lifetime of 1800 is refused.
  if (*max < *idle) {
    return Refuse("User session - the idle timeout cannot be greater than the max lifetime.");
  }
  data::Settings changed = current;
  changed.UserSessionIdleTimeoutInSeconds = *idle;
  changed.UserSessionMaxLifetimeInSeconds = *max;
  if (auto saved = db_.SaveSessionSettings(changed); !saved) {
    return saved;
  }
  Audit("updated_sessions_settings", loggedInUser);
  return {};
}

Status SettingsService::SaveTokenSettings(const data::Settings& current, TokenSettingsForm& form,
                                          std::string_view loggedInUser) {
  // Ties a form text, through a member pointer, to its stored value and messages, so that one loop
  // can check all three lifetimes.
  struct Field {
    std::string TokenSettingsForm::*text;
    std::int64_t stored;
    LifetimeTexts texts;
  };
  const Field fields[] = {
      {&TokenSettingsForm::TokenExpirationInSeconds,
       current.TokenExpirationInSeconds,
       {"Invalid value for token expiration in seconds.",
        "Token expiration in seconds must be greater than zero.",
        "Token expiration in seconds cannot be greater than %v."}},
      {&TokenSettingsForm::RefreshTokenOfflineIdleTimeoutInSeconds,
       current.RefreshTokenOfflineIdleTimeoutInSeconds,
       {"Invalid value for refresh token offline - idle timeout in seconds.",
        "Refresh token offline - idle timeout in seconds must be greater than zero.",
        "Refresh token offline - idle timeout in seconds cannot be greater than %v."}},
      {&TokenSettingsForm::RefreshTokenOfflineMaxLifetimeInSeconds,
       current.RefreshTokenOfflineMaxLifetimeInSeconds,
       {"Invalid value for refresh token offline - max lifetime in seconds.",
        "Refresh token offline - max lifetime in seconds must be greater than zero.",
        "Refresh token offline - max lifetime in seconds cannot be greater than %v."}},
  };
  // Filled in the order of `fields`: token expiration, offline idle timeout, offline max lifetime.
  // The comparison and the assignments below use these positions, so reordering the table means
  // changing them too.
  std::int64_t values[3] = {};
  // Each field passes all its checks before the next one is parsed, so the first faulty field in
  // table order is the one reported.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& f = fields[i];
    const auto value = ParseSettingsInteger(form.*f.text);
    if (!value) {
      form.*f.text = std::to_string(f.stored);
      return Refuse(std::string(f.texts.invalid));
    }
    if (*value <= 0) {
      return Refuse(std::string(f.texts.notPositive));
    }
    if (*value > kMaxLifetime) {
      return Refuse(Format(f.texts.tooLarge, kMaxLifetime));
    }
    values[i] = *value;
  }
  // Only the two refresh token lifetimes are compared with each other; the token expiration is
  // independent of them.
  if (values[2] < values[1]) {
    return Refuse("Refresh token offline - idle timeout cannot be greater than max lifetime.");
  }
  data::Settings changed = current;
  changed.TokenExpirationInSeconds = values[0];
  changed.RefreshTokenOfflineIdleTimeoutInSeconds = values[1];
  changed.RefreshTokenOfflineMaxLifetimeInSeconds = values[2];
  changed.IncludeOpenIDConnectClaimsInAccessToken = form.IncludeOpenIDConnectClaimsInAccessToken;
  if (auto saved = db_.SaveTokenSettings(changed); !saved) {
    return saved;
  }
  Audit("updated_tokens_settings", loggedInUser);
  return {};
}

Status SettingsService::SaveSMTPSettings(const data::Settings& current, SMTPSettingsForm& form,
                                         std::string_view loggedInUser) {
  // Taken out of the form before any check, so that no return path hands the password back to the
  // caller. The clear is needed because a moved-from string has no guaranteed content.
  const std::string password = std::move(form.SMTPPassword);
  form.SMTPPassword.clear();
  data::Settings changed = current;
  // Tells the database call whether this save includes the password. It stays true when SMTP is
  // turned off, as the cleared password is part of that change.
  bool withPassword = true;
  // Turning SMTP off erases the whole configuration, password included, and ignores the form's
  // other fields, so turning it on again needs everything entered anew.
  if (!form.SMTPEnabled) {
    changed.SMTPEnabled = false;
    changed.SMTPHost.clear();
    changed.SMTPPort = 0;
    changed.SMTPEncryption = data::String(data::SMTPEncryption::None);
    changed.SMTPUsername.clear();
    changed.SMTPPasswordEncrypted.clear();
    changed.SMTPFromName.clear();
    changed.SMTPFromEmail.clear();
  } else {
    if (form.SMTPHost.empty()) {
      return Refuse("SMTP host is required.");
    }
    if (form.SMTPPort.empty()) {
      return Refuse("SMTP port is required.");
    }
    if (form.SMTPFromEmail.empty()) {
      return Refuse("SMTP from email is required.");
    }
    if (form.SMTPHost.size() > kMaxSmtpHost) {
      return Refuse(Format("SMTP host must be less than %v characters.", kMaxSmtpHost));
    }
    const auto port = ParseSettingsInteger(form.SMTPPort);
    if (!port) {
      return Refuse("SMTP port must be an integer number.");
    }
    if (*port < 1 || *port > 65535) {
      return Refuse("SMTP port must be between 1 and 65535.");
    }
    // The host that is stored is the one that must answer.
    const std::string host = Trim(form.SMTPHost);
    // Runs after the checks on host, port and presence, so obviously incomplete input causes no
    // connection. The default probe can hold the request for about two seconds, and the remaining
    // fields are checked only once the server has answered.
    if (auto reached = probe_(host, *port); !reached) {
      return Refuse("Unable to connect to the SMTP server: " + reached.error().Message());
    }
    auto encryption = data::SMTPEncryptionFromString(form.SMTPEncryption);
    if (!encryption) {
      return Refuse("Invalid SMTP encryption.");
    }
    if (form.SMTPUsername.size() > kMaxSmtpField) {
      return Refuse(Format("SMTP username must be less than %v characters.", kMaxSmtpField));
    }
    if (form.SMTPFromName.size() > kMaxSmtpField) {
      return Refuse(Format("SMTP from name must be less than %v characters.", kMaxSmtpField));
    }
    if (form.SMTPFromEmail.size() > kMaxSmtpField) {
      return Refuse(Format("SMTP from email must be less than %v characters.", kMaxSmtpField));
    }
    if (!EmailValidator::ValidateEmailAddress(form.SMTPFromEmail)) {
      return Refuse("Invalid SMTP from email address.");
    }
    changed.SMTPEnabled = true;
    changed.SMTPHost = host;
    changed.SMTPPort = *port;
    changed.SMTPEncryption = data::String(*encryption);
    changed.SMTPUsername = Trim(form.SMTPUsername);
    // Trimming comes after the sanitizer so that blanks left at the ends by its changes go too.
    changed.SMTPFromName = Trim(sanitizer_.Sanitize(form.SMTPFromName));
    changed.SMTPFromEmail = Lower(form.SMTPFromEmail);
    // An empty password keeps the stored one: `changed` still carries the encrypted value copied
    // from `current`, and the flag tells the database call that none was entered.
    withPassword = !password.empty();
    if (withPassword) {
      auto encrypted = security::EncryptText(password, current.AESEncryptionKey);
      if (!encrypted) {
        return Fail(encrypted.error().Wrap("unable to encrypt the SMTP password"));
      }
      changed.SMTPPasswordEncrypted = std::move(*encrypted);
    }
  }
  if (auto saved = db_.SaveSMTPSettings(changed, withPassword); !saved) {
    return saved;
  }
  Audit("updated_smtp_settings", loggedInUser);
  return {};
}

Status SettingsService::SaveSMSSettings(const data::Settings& current, SMSSettingsForm& form,
                                        std::string_view loggedInUser) {
  // As with the SMTP password, the token leaves the form before the first check can return.
  const std::string token = std::move(form.TwilioAuthToken);
  form.TwilioAuthToken.clear();
  data::Settings changed = current;
  if (form.SMSProvider == "twilio") {
    // True only when the current row already holds a configuration for this provider, so there is
    // a token to fall back on.
    const bool stored = current.SMSProvider == "twilio" && !current.SMSConfigEncrypted.empty();
    if (form.TwilioAccountSID.empty() || form.TwilioAccountSID.size() > kMaxTwilioField) {
      return Refuse(Format("Account SID must be between %v and %v characters", 1, kMaxTwilioField));
    }
    // An empty token is accepted only if one is stored; a first set-up must supply it.
    if (token.size() > kMaxTwilioField || (token.empty() && !stored)) {
      return Refuse(Format("Auth token must be between %v and %v characters", 1, kMaxTwilioField));
    }
    // A plus, then digits in groups parted by single spaces. The last group needs two digits,
    // because the group and the final \d each take one: "+1 55" passes, "+1 5" does not. RE2
    // matches in linear time, so the nested repeats cannot make it backtrack.
    static const RE2 kPhone(R"(^\+\d+([ ]?\d+)*\d$)");
    if (!RE2::FullMatch(form.TwilioFrom, kPhone)) {
      return Refuse("Please enter a valid number. Example: +1 555 555 5555.");
    }
    // The plus and the spaces count: "+1 555 555 5555" takes 15 of the 20.
    if (form.TwilioFrom.size() > kMaxTwilioFrom) {
      return Refuse(
          Format("The phone number must not exceed %v characters in length.", kMaxTwilioFrom));
    }
    SMSTwilioConfig config{form.TwilioAccountSID, token, form.TwilioFrom};
    // The configuration is encrypted as a whole, so keeping the token means decrypting the old one
    // and copying it over. If that fails the save stops, rather than storing an empty token.
    if (token.empty()) {
      auto previous = LoadSMSTwilioConfig(current);
      if (!previous) {
        return Fail(previous.error());
      }
      config.AuthToken = previous->AuthToken;
    }
    auto encrypted =
        security::EncryptText(MarshalSMSTwilioConfig(config), current.AESEncryptionKey);
    if (!encrypted) {
      return Fail(encrypted.error().Wrap("unable to encrypt SMS config"));
    }
    changed.SMSProvider = "twilio";
    changed.SMSConfigEncrypted = std::move(*encrypted);
  } else if (form.SMSProvider.empty()) {
    changed.SMSProvider.clear();
    changed.SMSConfigEncrypted.clear();
  } else {
    return Fail("unsupported SMS provider: " + form.SMSProvider);
  }
  if (auto saved = db_.SaveSMSSettings(changed); !saved) {
    return saved;
  }
  Audit("updated_sms_settings", loggedInUser);
  return {};
}

Status SettingsService::ValidateTestEmailDestination(const data::Settings& current,
                                                     std::string_view destination) {
  // Checked before the address, since no destination could be used while SMTP is off. This is a
  // plain failure, not a validation error, because changing the address would not help.
  if (!current.SMTPEnabled) {
    return Fail("SMTP is not enabled");
  }
  if (destination.empty()) {
    return Refuse("Destination email is required.");
  }
  return EmailValidator::ValidateEmailAddress(destination);
}

}  // namespace quillora::core
