// The schema as code: for every entity its table name and, in declaration order, each column's
// name, kind, width, nullability, index and reference, bound to the record field that holds it.
// Migration builds the tables from this, and the generic reads and writes bind the same fields,
// so a column is declared in exactly one place.
#pragma once

#include <array>
#include <string_view>

#include "data/entities.hpp"

namespace quillora::data {

// Column kinds and their declarations:
//   kind      MySQL                                    SQLite
//   Id        bigint unsigned AUTO_INCREMENT (PK)      integer PRIMARY KEY AUTOINCREMENT
//   Ref, Int  bigint unsigned / bigint                 integer
//   Bool      boolean                                  numeric
//   Text      varchar(N); longtext, or varchar(191)    text
//             when indexed, without a width
//   Bytes     longblob                                 blob
//   Time      datetime(3)                              datetime
//   LongText  LONGTEXT                                 LONGTEXT
enum class Kind { Id, Ref, Int, Bool, Text, Bytes, Time, LongText };

// Describes one column as a small constexpr value. The modifiers below return changed copies, so
// they chain, as in col::Text("subject", 64).NotNull().Unique("idx_subject"), and a call whose
// result is dropped changes nothing. The names are views, and SchemaTables keeps copies of the
// specs for the life of the process, so pass string literals.
struct ColumnSpec {
  std::string_view name;
  Kind kind = Kind::Text;
  // Zero means no width was given. ColumnType looks at it only for Text on MySQL; SQLite declares
  // plain text whatever the width.
  int width = 0;
  // Columns accept NULL unless NotNull() is chained, references included.
  bool notNull = false;
  std::string_view references;  // referenced table (its id) for Ref columns
  // Besides naming the index, a non-empty value changes the MySQL type of a Text column without a
  // width from longtext to varchar(191).
  std::string_view index;       // index name, when the column has an index of its own
  // Set through Unique(), which requires an index name, so a unique column built that way also has
  // a named index.
  bool unique = false;

  // Works on a copy, so one spec can serve as the base of several without the changes leaking
  // between them.
  constexpr ColumnSpec NotNull() const {
    ColumnSpec c = *this;
    c.notNull = true;
    return c;
  }
  constexpr ColumnSpec Index(std::string_view indexName) const {
    ColumnSpec c = *this;
    c.index = indexName;
    return c;
  }
  // Goes through Index() and then marks the copy, so chaining Index() as well is unnecessary, and
  // a later Index() would replace the name.
  constexpr ColumnSpec Unique(std::string_view indexName) const {
    ColumnSpec c = Index(indexName);
    c.unique = true;
    return c;
  }
};

namespace col {
// Shared base of the helpers below: sets name, kind and width and leaves the rest at its defaults,
// meaning nullable, without index and without reference.
constexpr ColumnSpec Make(std::string_view name, Kind kind, int width = 0) {
  ColumnSpec c;
  c.name = name;
  c.kind = kind;
  c.width = width;
  return c;
}
// The name is fixed because EntityTable declares {"id"} as the primary key of each entity table,
// and the two must agree.
constexpr ColumnSpec Id() {
  return Make("id", Kind::Id).NotNull();
}
// The table name must match the target's kName exactly, since InCreationOrder compares the two as
// strings. A misspelled name would never count as created, and the table would end up in the
// branch meant for reference cycles. The column stays nullable until NotNull() is chained.
constexpr ColumnSpec Ref(std::string_view name, std::string_view table) {
  ColumnSpec c = Make(name, Kind::Ref);
  c.references = table;
  return c;
}
// Declared as bigint on MySQL, so 64-bit values fit: a lifetime of 31536000 seconds leaves ample
// room.
constexpr ColumnSpec Int(std::string_view name) {
  return Make(name, Kind::Int);
}
// The bool conversion for SOCI binds 1 or 0 and reads NULL as false, so a nullable Bool would not
// tell unset from false.
constexpr ColumnSpec Bool(std::string_view name) {
  return Make(name, Kind::Bool);
}
// Without a width this is unbounded on MySQL, unless the column is indexed; give a width wherever
// the length has a limit.
constexpr ColumnSpec Text(std::string_view name, int width = 0) {
  return Make(name, Kind::Text, width);
}
// Takes no width, as it maps to longblob or blob, and suits binary values such as keys and
// encrypted text.
constexpr ColumnSpec Bytes(std::string_view name) {
  return Make(name, Kind::Bytes);
}
// MySQL keeps three fractional digits, the same precision as FormatDbTime writes, so a bound value
// and a stored one compare equal.
constexpr ColumnSpec Time(std::string_view name) {
  return Make(name, Kind::Time);
}
// Declared as LONGTEXT on both engines, whereas Text without a width becomes text on SQLite.
constexpr ColumnSpec LongText(std::string_view name) {
  return Make(name, Kind::LongText);
}
}  // namespace col

// Table<E>::kName and Table<E>::Columns(record, f), which calls f(ColumnSpec, field&) for every
// column in order. `record` may be const.
template <class E>
struct Table;

// Has no references, so it can be created first; redirect URIs, web origins, codes, consents and
// permission links all point to it.
template <>
struct Table<Client> {
  // Refs and link tables repeat this name as a literal, so renaming the table means changing them
  // too.
  static constexpr std::string_view kName = "clients";
  // R is deduced from the argument, so a const record hands out const fields for writing, and a
  // mutable one hands out fields that can be filled by a read.
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Text("client_identifier", 32).NotNull().Unique("idx_client_identifier"),
      r.ClientIdentifier);
    // Nullable, so a client can exist without a secret. The seed fills it with text encrypted
    // under the settings row's AESEncryptionKey.
    f(col::Bytes("client_secret_encrypted"), r.ClientSecretEncrypted);
    f(col::Text("description", 128), r.Description);
    f(col::Bool("enabled").NotNull(), r.Enabled);
    f(col::Bool("consent_required").NotNull(), r.ConsentRequired);
    f(col::Bool("is_public").NotNull(), r.IsPublic);
    f(col::Bool("authorization_code_enabled").NotNull(), r.AuthorizationCodeEnabled);
    f(col::Bool("client_credentials_enabled").NotNull(), r.ClientCredentialsEnabled);
    f(col::Int("token_expiration_in_seconds").NotNull(), r.TokenExpirationInSeconds);
    f(col::Int("refresh_token_offline_idle_timeout_in_seconds").NotNull(),
      r.RefreshTokenOfflineIdleTimeoutInSeconds);
    f(col::Int("refresh_token_offline_max_lifetime_in_seconds").NotNull(),
      r.RefreshTokenOfflineMaxLifetimeInSeconds);
    // Text here but Bool under the same name in settings: the seed stores
    // String(ThreeStateSetting::Default) in the client and a plain false in the settings.
    f(col::Text("include_open_id_connect_claims_in_access_token", 16).NotNull(),
      r.IncludeOpenIDConnectClaimsInAccessToken);
    // Holds the text form of a level, as the seed writes String(AcrLevel::Level2), so the strings
    // that String() produces are part of the stored data.
    f(col::Text("default_acr_level", 128).NotNull(), r.DefaultAcrLevel);
  }
};

// References resources, which DeclaredTables lists much later, so InCreationOrder holds this table
// back until resources exists.
template <>
struct Table<Permission> {
  static constexpr std::string_view kName = "permissions";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // Unique across the whole table and not per resource, so two resources cannot both have a
    // permission with the same identifier.
    f(col::Text("permission_identifier", 32).NotNull().Unique("idx_permission_identifier"),
      r.PermissionIdentifier);
    f(col::Text("description", 128), r.Description);
    f(col::Ref("resource_id", "resources").NotNull(), r.ResourceId);
  }
};

// Columns without NotNull() may be NULL in the database, while the indexed name columns and
// username allow duplicates; only subject and email are unique.
template <>
struct Table<User> {
  static constexpr std::string_view kName = "users";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Bool("enabled").NotNull(), r.Enabled);
    f(col::Text("subject", 64).NotNull().Unique("idx_subject"), r.Subject);
    // Must have a value but need not be distinct: the seeded administrator leaves it at its
    // default.
    f(col::Text("username", 32).NotNull().Index("idx_username"), r.Username);
    f(col::Text("given_name", 64).Index("idx_given_name"), r.GivenName);
    f(col::Text("middle_name", 64).Index("idx_middle_name"), r.MiddleName);
    f(col::Text("family_name", 64).Index("idx_family_name"), r.FamilyName);
    f(col::Text("nickname", 64), r.Nickname);
    f(col::Text("website", 128), r.Website);
    f(col::Text("gender", 16), r.Gender);
    // Unique yet nullable: several rows may hold NULL, but two rows with an empty string would
    // collide.
    f(col::Text("email", 64).Unique("idx_email"), r.Email);
    f(col::Bool("email_verified").NotNull(), r.EmailVerified);
    // The encrypted code and its issue time below are both nullable, so a user without a pending
    // code can leave the pair unset.
    f(col::Bytes("email_verification_code_encrypted"), r.EmailVerificationCodeEncrypted);
    f(col::Time("email_verification_code_issued_at"), r.EmailVerificationCodeIssuedAt);
    f(col::Text("zone_info_country_name", 128), r.ZoneInfoCountryName);
    f(col::Text("zone_info", 128), r.ZoneInfo);
    f(col::Text("locale", 32), r.Locale);
    // Declared as a full datetime because there is no date-only kind; it is stored with a time of
    // day in UTC.
    f(col::Time("birth_date"), r.BirthDate);
    f(col::Text("phone_number", 32), r.PhoneNumber);
    f(col::Bool("phone_number_verified").NotNull(), r.PhoneNumberVerified);
    f(col::Bytes("phone_number_verification_code_encrypted"),
      r.PhoneNumberVerificationCodeEncrypted);
    f(col::Time("phone_number_verification_code_issued_at"), r.PhoneNumberVerificationCodeIssuedAt);
    f(col::Text("address_line1", 64), r.AddressLine1);
    f(col::Text("address_line2", 64), r.AddressLine2);
    f(col::Text("address_locality", 64), r.AddressLocality);
    f(col::Text("address_region", 64), r.AddressRegion);
    f(col::Text("address_postal_code", 32), r.AddressPostalCode);
    f(col::Text("address_country", 32), r.AddressCountry);
    f(col::Text("password_hash", 64).NotNull(), r.PasswordHash);
    f(col::Text("otp_secret", 64), r.OTPSecret);
    f(col::Bool("otp_enabled").NotNull(), r.OTPEnabled);
    // Takes no NULL, so the record must supply a number even for a user with otp_enabled false.
    f(col::Int("otp_last_accepted_step").NotNull(), r.OTPLastAcceptedStep);
    f(col::Bytes("forgot_password_code_encrypted"), r.ForgotPasswordCodeEncrypted);
    f(col::Time("forgot_password_code_issued_at"), r.ForgotPasswordCodeIssuedAt);
  }
};

// No unique index covers user and client together, so the schema itself does not stop two consent
// rows for the same pair.
template <>
struct Table<UserConsent> {
  static constexpr std::string_view kName = "user_consents";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Ref("user_id", "users").NotNull(), r.UserId);
    f(col::Ref("client_id", "clients").NotNull(), r.ClientId);
    f(col::Text("scope", 512).NotNull(), r.Scope);
    f(col::Time("granted_at"), r.GrantedAt);
  }
};

// Has no created_at or updated_at columns; started and last_accessed carry the times and must be
// set.
template <>
struct Table<UserSession> {
  static constexpr std::string_view kName = "user_sessions";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    // Codes and refresh tokens store this identifier as text of the same width without a Ref, so
    // no foreign key ties them to this row.
    f(col::Text("session_identifier", 64).NotNull().Unique("idx_session_identifier"),
      r.SessionIdentifier);
    f(col::Time("started").NotNull(), r.Started);
    f(col::Time("last_accessed").NotNull(), r.LastAccessed);
    f(col::Time("auth_time").NotNull(), r.AuthTime);
    f(col::Text("auth_methods", 64).NotNull(), r.AuthMethods);
    f(col::Text("acr_level", 128).NotNull(), r.AcrLevel);
    f(col::Text("ip_address", 512).NotNull(), r.IpAddress);
    f(col::Text("device_name", 256).NotNull(), r.DeviceName);
    f(col::Text("device_type", 32).NotNull(), r.DeviceType);
    f(col::Text("device_os", 64).NotNull(), r.DeviceOS);
    f(col::Ref("user_id", "users").NotNull(), r.UserId);
  }
};

// Links a session to a client but is an entity with its own id and times, unlike the JoinTable
// links; the pair is not unique here.
template <>
struct Table<UserSessionClient> {
  static constexpr std::string_view kName = "user_session_clients";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Ref("user_session_id", "user_sessions").NotNull(), r.UserSessionId);
    f(col::Ref("client_id", "clients").NotNull(), r.ClientId);
    f(col::Time("started").NotNull(), r.Started);
    f(col::Time("last_accessed").NotNull(), r.LastAccessed);
  }
};

// Has no updated_at column, as web_origins below has none.
template <>
struct Table<RedirectURI> {
  static constexpr std::string_view kName = "redirect_uris";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    // The same width as codes.redirect_uri, so a URI that fits here also fits in a code; widen
    // both together.
    f(col::Text("uri", 256).NotNull(), r.URI);
    f(col::Ref("client_id", "clients").NotNull(), r.ClientId);
  }
};

// The same origin may appear under several clients, or twice under one, as far as the schema is
// concerned.
template <>
struct Table<WebOrigin> {
  static constexpr std::string_view kName = "web_origins";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Text("origin", 256).NotNull(), r.Origin);
    f(col::Ref("client_id", "clients").NotNull(), r.ClientId);
  }
};

// Must be created after clients and users. Refresh tokens point here, so a row still referenced by
// one is held by that foreign key.
template <>
struct Table<Code> {
  static constexpr std::string_view kName = "codes";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // The unique index lets a lookup by hash find at most one row, and a second code with the same
    // hash is refused.
    f(col::Text("code_hash", 64).NotNull().Unique("idx_code_hash"), r.CodeHash);
    f(col::Ref("client_id", "clients").NotNull(), r.ClientId);
    f(col::Text("code_challenge", 256).NotNull(), r.CodeChallenge);
    f(col::Text("code_challenge_method", 10).NotNull(), r.CodeChallengeMethod);
    f(col::Text("scope", 512).NotNull(), r.Scope);
    f(col::Text("state", 512).NotNull(), r.State);
    f(col::Text("nonce", 512).NotNull(), r.Nonce);
    f(col::Text("redirect_uri", 256).NotNull(), r.RedirectURI);
    f(col::Ref("user_id", "users").NotNull(), r.UserId);
    f(col::Text("ip_address", 64).NotNull(), r.IpAddress);
    f(col::Text("user_agent", 512).NotNull(), r.UserAgent);
    f(col::Text("response_mode", 16).NotNull(), r.ResponseMode);
    f(col::Time("authenticated_at").NotNull(), r.AuthenticatedAt);
    // Text and not a Ref, so InCreationOrder sees no dependency on user_sessions, and the value
    // can outlast the session row.
    f(col::Text("session_identifier", 64).NotNull(), r.SessionIdentifier);
    // This width and that of auth_methods below match user_sessions, so values copied from a
    // session fit.
    f(col::Text("acr_level", 128).NotNull(), r.AcrLevel);
    f(col::Text("auth_methods", 64).NotNull(), r.AuthMethods);
    f(col::Bool("used").NotNull(), r.Used);
  }
};

// Stands alone without references. The seed stores two rows, one with KeyState::Current and one
// with KeyState::Next.
template <>
struct Table<KeyPair> {
  static constexpr std::string_view kName = "key_pairs";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // Indexed but without a width, which makes it varchar(191) on MySQL. The index is not unique,
    // so the schema allows several rows in one state.
    f(col::Text("state").NotNull().Index("idx_state"), r.State);
    f(col::Text("key_identifier", 64).NotNull(), r.KeyIdentifier);
    f(col::Text("type", 16).NotNull(), r.Type);
    f(col::Text("algorithm", 16).NotNull(), r.Algorithm);
    f(col::Bytes("private_key_pem"), r.PrivateKeyPEM);
    f(col::Bytes("public_key_pem"), r.PublicKeyPEM);
    f(col::Bytes("public_key_asn1_der"), r.PublicKeyASN1_DER);
    f(col::Bytes("public_key_jwk"), r.PublicKeyJWK);
  }
};

// The schema does not limit this table to one row; the seed relies on isDbEmpty() finding none
// before it writes the first.
template <>
struct Table<Settings> {
  static constexpr std::string_view kName = "settings";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Text("app_name", 32).NotNull(), r.AppName);
    f(col::Text("issuer", 64).NotNull(), r.Issuer);
    f(col::Text("ui_theme", 32).NotNull(), r.UITheme);
    // Nullable: the SOCI conversion for PasswordPolicy reads NULL as PasswordPolicy::None and
    // otherwise casts the stored number, so renumbering the enumerators would change the meaning
    // of existing rows.
    f(col::Int("password_policy"), r.PasswordPolicy);
    f(col::Bool("self_registration_enabled").NotNull(), r.SelfRegistrationEnabled);
    f(col::Bool("self_registration_requires_email_verification").NotNull(),
      r.SelfRegistrationRequiresEmailVerification);
    f(col::Int("token_expiration_in_seconds").NotNull(), r.TokenExpirationInSeconds);
    f(col::Int("refresh_token_offline_idle_timeout_in_seconds").NotNull(),
      r.RefreshTokenOfflineIdleTimeoutInSeconds);
    f(col::Int("refresh_token_offline_max_lifetime_in_seconds").NotNull(),
      r.RefreshTokenOfflineMaxLifetimeInSeconds);
    f(col::Int("user_session_idle_timeout_in_seconds").NotNull(),
      r.UserSessionIdleTimeoutInSeconds);
    f(col::Int("user_session_max_lifetime_in_seconds").NotNull(),
      r.UserSessionMaxLifetimeInSeconds);
    // A plain yes or no here, whereas the client column of the same name holds the text of a
    // three-state setting.
    f(col::Bool("include_open_id_connect_claims_in_access_token").NotNull(),
      r.IncludeOpenIDConnectClaimsInAccessToken);
    // The seed generates this key with 64 random bytes and the next two with 32 each; none of them
    // may be NULL.
    f(col::Bytes("session_authentication_key").NotNull(), r.SessionAuthenticationKey);
    f(col::Bytes("session_encryption_key").NotNull(), r.SessionEncryptionKey);
    // The seeded client secret is encrypted with this key, so replacing the value alone would
    // leave that secret undecryptable.
    f(col::Bytes("aes_encryption_key").NotNull(), r.AESEncryptionKey);
    // Nullable along with the other mail columns, so a fresh row can leave them unset; only
    // smtp_enabled must have a value.
    f(col::Text("smtp_host", 128), r.SMTPHost);
    f(col::Int("smtp_port"), r.SMTPPort);
    f(col::Text("smtp_username", 64), r.SMTPUsername);
    f(col::Bytes("smtp_password_encrypted"), r.SMTPPasswordEncrypted);
    f(col::Text("smtp_from_name", 64), r.SMTPFromName);
    f(col::Text("smtp_from_email", 64), r.SMTPFromEmail);
    f(col::Text("smtp_encryption", 16), r.SMTPEncryption);
    f(col::Bool("smtp_enabled").NotNull(), r.SMTPEnabled);
    f(col::Text("sms_provider", 32), r.SMSProvider);
    f(col::Bytes("sms_config_encrypted"), r.SMSConfigEncrypted);
  }
};

// Has no reference to users, so a row can exist before any user does.
template <>
struct Table<PreRegistration> {
  static constexpr std::string_view kName = "pre_registrations";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // Indexed for lookup but not unique, in contrast to users.email, so the same address may
    // appear in several rows.
    f(col::Text("email", 64).Index("idx_pre_reg_email"), r.Email);
    // As wide as users.password_hash, so a hash stored here also fits there.
    f(col::Text("password_hash", 64).NotNull(), r.PasswordHash);
    f(col::Bytes("verification_code_encrypted"), r.VerificationCodeEncrypted);
    f(col::Time("verification_code_issued_at"), r.VerificationCodeIssuedAt);
  }
};

// Has no references of its own; permissions depend on it, and through them the three permission
// link tables.
template <>
struct Table<Resource> {
  static constexpr std::string_view kName = "resources";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Text("resource_identifier", 32).NotNull().Unique("idx_resource_identifier"),
      r.ResourceIdentifier);
    f(col::Text("description", 128), r.Description);
  }
};

template <>
struct Table<Group> {
  // This is a reserved word in newer MySQL releases, so SQL that names the table has to quote it.
  static constexpr std::string_view kName = "groups";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Text("group_identifier", 32).NotNull().Unique("idx_group_identifier"),
      r.GroupIdentifier);
    f(col::Text("description", 128), r.Description);
    // NOT NULL, like the flag below, so each group row carries an explicit choice for both tokens.
    f(col::Bool("include_in_id_token").NotNull(), r.IncludeInIdToken);
    f(col::Bool("include_in_access_token").NotNull(), r.IncludeInAccessToken);
  }
};

// Created after groups. Nothing makes the key unique within a group, so repeated keys are possible
// at this level.
template <>
struct Table<GroupAttribute> {
  static constexpr std::string_view kName = "group_attributes";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // KEY is a reserved word in MySQL; ColumnDefinition quotes column names, and hand-written SQL
    // must do the same.
    f(col::Text("key", 32).NotNull(), r.Key);
    f(col::Text("value", 256).NotNull(), r.Value);
    f(col::Bool("include_in_id_token").NotNull(), r.IncludeInIdToken);
    f(col::Bool("include_in_access_token").NotNull(), r.IncludeInAccessToken);
    f(col::Ref("group_id", "groups").NotNull(), r.GroupId);
  }
};

// Has the same columns as group_attributes except for the owner, which is a user here; keep the
// two aligned when changing either.
template <>
struct Table<UserAttribute> {
  static constexpr std::string_view kName = "user_attributes";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Text("key", 32).NotNull(), r.Key);
    f(col::Text("value", 256).NotNull(), r.Value);
    f(col::Bool("include_in_id_token").NotNull(), r.IncludeInIdToken);
    f(col::Bool("include_in_access_token").NotNull(), r.IncludeInAccessToken);
    f(col::Ref("user_id", "users").NotNull(), r.UserId);
  }
};

// Reaches the client and the user through its code, since it has no reference of its own to
// either.
template <>
struct Table<RefreshToken> {
  static constexpr std::string_view kName = "refresh_tokens";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    f(col::Ref("code_id", "codes").NotNull(), r.CodeId);
    // Unique, so one identifier names at most one row.
    f(col::Text("refresh_token_jti", 64).NotNull().Unique("idx_refresh_token_jti"),
      r.RefreshTokenJti);
    f(col::Text("previous_refresh_token_jti", 64).NotNull(), r.PreviousRefreshTokenJti);
    // Indexed without being unique, so rows sharing the same first identifier can be found
    // together; previous_refresh_token_jti above has no index.
    f(col::Text("first_refresh_token_jti", 64).NotNull().Index("idx_first_refresh_token_jti"),
      r.FirstRefreshTokenJti);
    f(col::Text("session_identifier", 64).NotNull(), r.SessionIdentifier);
    f(col::Text("refresh_token_type", 16).NotNull(), r.RefreshTokenType);
    f(col::Text("scope", 512).NotNull(), r.Scope);
    // The three times are nullable, so code reading them has to allow for a missing value.
    f(col::Time("issued_at"), r.IssuedAt);
    f(col::Time("expires_at"), r.ExpiresAt);
    f(col::Time("max_lifetime"), r.MaxLifetime);
    f(col::Bool("revoked").NotNull(), r.Revoked);
  }
};

// References nothing, so rows can be written and deleted without regard to other tables.
template <>
struct Table<HttpSession> {
  static constexpr std::string_view kName = "http_sessions";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::LongText("data"), r.Data);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // The index lets rows be selected by expiry without a full scan, and comparing works because
    // stored times sort in the order of the instants.
    f(col::Time("expires_on").Index("idx_httpsess_expires"), r.ExpiresOn);
  }
};

// Stands alone: the key is plain text and not a reference, so a row does not need an existing user
// behind it.
template <>
struct Table<SignInThrottle> {
  static constexpr std::string_view kName = "sign_in_throttles";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    f(col::Time("updated_at"), r.UpdatedAt);
    // One row per key: the unique index refuses a second insert, so concurrent first failures for
    // one key cannot leave two counters.
    f(col::Text("throttle_key", 128).NotNull().Unique("idx_throttle_key"), r.ThrottleKey);
    f(col::Int("failures").NotNull(), r.Failures);
    // Nullable like blocked_until below, so a row can exist without either time being set.
    f(col::Time("last_failure_at"), r.LastFailureAt);
    f(col::Time("blocked_until"), r.BlockedUntil);
  }
};

// Has no updated_at column and no reference to the token's user or client.
template <>
struct Table<RevokedAccessToken> {
  static constexpr std::string_view kName = "revoked_access_tokens";
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Id(), r.Id);
    f(col::Time("created_at"), r.CreatedAt);
    // Unique, so inserting the same identifier a second time is a constraint violation that the
    // writer must expect.
    f(col::Text("jti", 64).NotNull().Unique("idx_revoked_access_token_jti"), r.Jti);
    // Required and indexed, so each row has a known end and expired rows can be found by range.
    f(col::Time("expires_at").NotNull().Index("idx_revoked_access_token_expires"), r.ExpiresAt);
  }
};

// Many-to-many link tables: two ref columns forming the primary key, nothing else.
struct JoinTable {
  // The fields are all string views and are filled by position, so swapping a column with a table
  // name still compiles; keep the order of name, left column and table, right column and table.
  std::string_view name;
  // Comes first in the primary key built by JoinTableDef, so that key also serves lookups by this
  // column alone, but not by the right one alone.
  std::string_view leftColumn;
  std::string_view leftTable;
  std::string_view rightColumn;
  std::string_view rightTable;
};

// Listed right after clients in DeclaredTables, yet created only once permissions exists, which in
// turn waits for resources.
inline constexpr JoinTable kClientsPermissions{"clients_permissions", "client_id", "clients",
                                               "permission_id", "permissions"};
// The seed gives the administrator two permissions, "manage-account" and "admin-website", which
// correspond to two links from one user.
inline constexpr JoinTable kUsersPermissions{"users_permissions", "user_id", "users",
                                             "permission_id", "permissions"};
// Created after both users and groups; a user can be in many groups, but only once in each.
inline constexpr JoinTable kUsersGroups{"users_groups", "user_id", "users", "group_id", "groups"};
// Shares the permissions side with the client and user links, so a permission row can be
// referenced from all three tables.
inline constexpr JoinTable kGroupsPermissions{"groups_permissions", "group_id", "groups",
                                              "permission_id", "permissions"};

}  // namespace quillora::data
