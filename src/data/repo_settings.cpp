// The settings row.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/row_cache.hpp"

namespace quillora::data {

// An absent row comes back as a success holding an empty optional, so callers must tell it apart
// from a failed read, which arrives as the error. The cache is handed the current time, the loader
// and a test of whether a loaded row may be kept.
Result<std::optional<Settings>> Database::GetSettings() {
  auto load = [this]() -> Result<std::optional<Settings>> {
    return WithSession("unable to fetch settings from database",
                       [](Connection& c) { return c.First<Settings>(""); });
  };
  // An absent row is not kept: the first-run seed is about to write it.
  auto kept = rowCache_->settings.Get(
      clock_->Now(), load, [](const std::optional<Settings>& row) { return row.has_value(); });
  // A failed load is passed on with the message WithSession was given, before anything is
  // dereferenced.
  if (!kept) {
    return tl::unexpected(kept.error());
  }
  return **kept;
}

// Writes the whole record, where the narrower saves below write only named columns.
Status Database::SaveSettings(Settings& settings) {
  // Declared before the write so that its destructor runs after WithSession has returned, on
  // success and failure alike. Dropping the kept row earlier would let a concurrent read put the
  // old values back while the write is under way.
  const ForgetWhenDone forget(rowCache_->settings);
  return WithSession("unable to save settings in database",
                     [&](Connection& c) { c.Save(settings); });
}

Status Database::SaveGeneralSettings(Settings& settings) {
  const ForgetWhenDone forget(rowCache_->settings);
  // Only the named columns are written, so stale values in the other fields of `settings` cannot
  // overwrite what another settings save has stored.
  return WithSession("unable to save general settings in database", [&](Connection& c) {
    c.SaveColumns(settings, {"app_name", "issuer", "password_policy", "self_registration_enabled",
                             "self_registration_requires_email_verification"});
  });
}

Status Database::SaveUIThemeSettings(Settings& settings) {
  const ForgetWhenDone forget(rowCache_->settings);
  return WithSession("unable to save UI theme settings in database",
                     [&](Connection& c) { c.SaveColumns(settings, {"ui_theme"}); });
}

Status Database::SaveSessionSettings(Settings& settings) {
  const ForgetWhenDone forget(rowCache_->settings);
  // Both session limits are written in one call, so a caller must fill both fields even when just
  // one changes.
  return WithSession("unable to save session settings in database", [&](Connection& c) {
    c.SaveColumns(settings,
                  {"user_session_idle_timeout_in_seconds", "user_session_max_lifetime_in_seconds"});
  });
}

Status Database::SaveTokenSettings(Settings& settings) {
  const ForgetWhenDone forget(rowCache_->settings);
  return WithSession("unable to save token settings in database", [&](Connection& c) {
    c.SaveColumns(settings,
                  {"token_expiration_in_seconds", "refresh_token_offline_idle_timeout_in_seconds",
                   "refresh_token_offline_max_lifetime_in_seconds",
                   "include_open_id_connect_claims_in_access_token"});
  });
}

// Without `withPassword` the stored password stays as it is, and the caller need not load it
// first. With it, whatever `settings` holds replaces the stored one, an empty value included.
Status Database::SaveSMTPSettings(Settings& settings, bool withPassword) {
  const ForgetWhenDone forget(rowCache_->settings);
  return WithSession("unable to save SMTP settings in database", [&](Connection& c) {
    if (withPassword) {
      c.SaveColumns(settings, {"smtp_enabled", "smtp_host", "smtp_port", "smtp_username",
                               "smtp_password_encrypted", "smtp_encryption", "smtp_from_name",
                               "smtp_from_email"});
    } else {
      c.SaveColumns(settings, {"smtp_enabled", "smtp_host", "smtp_port", "smtp_username",
                               "smtp_encryption", "smtp_from_name", "smtp_from_email"});
    }
  });
}

Status Database::SaveSMSSettings(Settings& settings) {
  const ForgetWhenDone forget(rowCache_->settings);
  // The provider and its configuration are saved together, since the one is of no use with the
  // configuration of another.
  return WithSession("unable to save SMS settings in database", [&](Connection& c) {
    c.SaveColumns(settings, {"sms_provider", "sms_config_encrypted"});
  });
}

}  // namespace quillora::data
