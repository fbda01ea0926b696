// Stored records: one plain struct per table, fields named after their columns, plus the small
// methods that belong to the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/enums.hpp"

namespace quillora::data {

// Row ids. Spelled unsigned long long rather than std::uint64_t because the database layer maps
// unsigned long onto its signed 64-bit exchange type, which would corrupt ids above 2^63.
using Id = unsigned long long;
static_assert(sizeof(Id) == 8);

using TimePoint = std::chrono::system_clock::time_point;

// Conventions: text and byte columns that allow NULL read NULL as the empty text and are written
// as the empty text; nullable time columns are std::optional. CreatedAt and UpdatedAt are set by
// the saves, so they are plain time points. Byte columns are carried in std::string. Relations
// (vectors and nested records) have no column and are filled only by the lookups that load them.

struct Client;
struct User;
struct Group;
struct UserAttribute;
struct GroupAttribute;
struct UserSessionClient;

struct Resource {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string ResourceIdentifier;
  std::string Description;

  bool IsSystemLevelResource() const;
};

struct Permission {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string PermissionIdentifier;
  std::string Description;
  data::Id ResourceId = 0;
  data::Resource Resource;
  std::vector<Client> Clients;
  std::vector<User> Users;
};

struct RedirectURI;
struct WebOrigin;

struct Client {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string ClientIdentifier;
  std::string ClientSecretEncrypted;
  std::string Description;
  bool Enabled = false;
  bool ConsentRequired = false;
  bool IsPublic = false;
  bool AuthorizationCodeEnabled = false;
  bool ClientCredentialsEnabled = false;
  std::int64_t TokenExpirationInSeconds = 0;
  std::int64_t RefreshTokenOfflineIdleTimeoutInSeconds = 0;
  std::int64_t RefreshTokenOfflineMaxLifetimeInSeconds = 0;
  std::string IncludeOpenIDConnectClaimsInAccessToken;
  std::string DefaultAcrLevel;
  std::vector<Permission> Permissions;
  std::vector<RedirectURI> RedirectURIs;
  std::vector<WebOrigin> WebOrigins;

  bool IsSystemLevelClient() const;
};

struct RedirectURI {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  std::string URI;
  data::Id ClientId = 0;
  data::Client Client;
};

struct WebOrigin {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  std::string Origin;
  data::Id ClientId = 0;
  data::Client Client;
};

struct User {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  bool Enabled = false;
  std::string Subject;
  std::string Username;
  std::string GivenName;
  std::string MiddleName;
  std::string FamilyName;
  std::string Nickname;
  std::string Website;
  std::string Gender;
  std::string Email;
  bool EmailVerified = false;
  std::string EmailVerificationCodeEncrypted;
  std::optional<TimePoint> EmailVerificationCodeIssuedAt;
  std::string ZoneInfoCountryName;
  std::string ZoneInfo;
  std::string Locale;
  std::optional<TimePoint> BirthDate;
  std::string PhoneNumber;
  bool PhoneNumberVerified = false;
  std::string PhoneNumberVerificationCodeEncrypted;
  std::optional<TimePoint> PhoneNumberVerificationCodeIssuedAt;
  std::string AddressLine1;
  std::string AddressLine2;
  std::string AddressLocality;
  std::string AddressRegion;
  std::string AddressPostalCode;
  std::string AddressCountry;
  std::string PasswordHash;
  std::string OTPSecret;
  bool OTPEnabled = false;
  // The RFC 6238 time step of the last one-time password accepted for the user; each step is
  // accepted once.
  std::int64_t OTPLastAcceptedStep = 0;
  std::string ForgotPasswordCodeEncrypted;
  std::optional<TimePoint> ForgotPasswordCodeIssuedAt;
  std::vector<Group> Groups;
  std::vector<Permission> Permissions;
  std::vector<UserAttribute> Attributes;

  // Given, middle and family name, skipping empty ones, joined by single blanks.
  std::string GetFullName() const;
  bool HasAddress() const;
  // OpenID Connect address claim members (street_address, locality, region, postal_code,
  // country, formatted); empty for a user without an address.
  std::map<std::string, std::string> GetAddressClaim() const;
  // The birth date as YYYY-MM-DD (UTC), or the empty text.
  std::string GetDateOfBirthFormatted() const;
};

struct Group {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string GroupIdentifier;
  std::string Description;
  std::vector<User> Users;
  std::vector<GroupAttribute> Attributes;
  std::vector<Permission> Permissions;
  bool IncludeInIdToken = false;
  bool IncludeInAccessToken = false;
};

struct GroupAttribute {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string Key;
  std::string Value;
  bool IncludeInIdToken = false;
  bool IncludeInAccessToken = false;
  data::Id GroupId = 0;
  data::Group Group;
};

struct UserAttribute {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string Key;
  std::string Value;
  bool IncludeInIdToken = false;
  bool IncludeInAccessToken = false;
  data::Id UserId = 0;
  data::User User;
};

struct UserConsent {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  data::Id UserId = 0;
  data::User User;
  data::Id ClientId = 0;
  data::Client Client;
  std::string Scope;
  std::optional<TimePoint> GrantedAt;

  // True when one of the blank-separated consented scopes equals `scope` exactly.
  bool HasScope(std::string_view scope) const;
};

struct UserSession {
  data::Id Id = 0;
  std::string SessionIdentifier;
  TimePoint Started{};
  TimePoint LastAccessed{};
  TimePoint AuthTime{};
  std::string AuthMethods;
  std::string AcrLevel;
  std::string IpAddress;
  std::string DeviceName;
  std::string DeviceType;
  std::string DeviceOS;
  data::Id UserId = 0;
  data::User User;
  std::vector<UserSessionClient> Clients;

  // True while `now` is within the idle timeout of LastAccessed, within the maximum lifetime of
  // Started and, when given, within the requested maximum age of Started (all limits inclusive).
  bool IsValid(std::int64_t userSessionIdleTimeoutInSeconds,
               std::int64_t userSessionMaxLifetimeInSeconds,
               std::optional<std::int64_t> requestedMaxAgeInSeconds, TimePoint now) const;

 private:
  bool isValidSinceLastAcessed(std::int64_t userSessionIdleTimeoutInSeconds, TimePoint now) const;
  bool isValidSinceStarted(std::int64_t userSessionMaxLifetimeInSeconds, TimePoint now) const;
};

struct UserSessionClient {
  data::Id Id = 0;
  data::Id UserSessionId = 0;
  data::UserSession UserSession;
  data::Id ClientId = 0;
  data::Client Client;
  TimePoint Started{};
  TimePoint LastAccessed{};
};

struct Code {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // The plain code handed to the client; never stored, only its hash is.
  std::string Code;
  std::string CodeHash;
  data::Id ClientId = 0;
  data::Client Client;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  std::string Scope;
  std::string State;
  std::string Nonce;
  std::string RedirectURI;
  data::Id UserId = 0;
  data::User User;
  std::string IpAddress;
  std::string UserAgent;
  std::string ResponseMode;
  TimePoint AuthenticatedAt{};
  std::string SessionIdentifier;
  std::string AcrLevel;
  std::string AuthMethods;
  bool Used = false;
};

struct RefreshToken {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  data::Id CodeId = 0;
  data::Code Code;
  std::string RefreshTokenJti;
  std::string PreviousRefreshTokenJti;
  std::string FirstRefreshTokenJti;
  std::string SessionIdentifier;
  std::string RefreshTokenType;
  std::string Scope;
  std::optional<TimePoint> IssuedAt;
  std::optional<TimePoint> ExpiresAt;
  // Absent when the token has no absolute limit.
  std::optional<TimePoint> MaxLifetime;
  bool Revoked = false;
};

struct KeyPair {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string State;
  std::string KeyIdentifier;
  std::string Type;
  std::string Algorithm;
  std::string PrivateKeyPEM;
  std::string PublicKeyPEM;
  std::string PublicKeyASN1_DER;
  std::string PublicKeyJWK;
};

struct Settings {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string AppName;
  std::string Issuer;
  std::string UITheme;
  data::PasswordPolicy PasswordPolicy = data::PasswordPolicy::None;
  bool SelfRegistrationEnabled = false;
  bool SelfRegistrationRequiresEmailVerification = false;
  std::int64_t TokenExpirationInSeconds = 0;
  std::int64_t RefreshTokenOfflineIdleTimeoutInSeconds = 0;
  std::int64_t RefreshTokenOfflineMaxLifetimeInSeconds = 0;
  std::int64_t UserSessionIdleTimeoutInSeconds = 0;
  std::int64_t UserSessionMaxLifetimeInSeconds = 0;
  bool IncludeOpenIDConnectClaimsInAccessToken = false;
  std::string SessionAuthenticationKey;
  std::string SessionEncryptionKey;
  std::string AESEncryptionKey;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUsername;
  std::string SMTPPasswordEncrypted;
  std::string SMTPFromName;
  std::string SMTPFromEmail;
  std::string SMTPEncryption;
  bool SMTPEnabled = false;
  std::string SMSProvider;
  std::string SMSConfigEncrypted;
};

struct PreRegistration {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string Email;
  std::string PasswordHash;
  std::string VerificationCodeEncrypted;
  std::optional<TimePoint> VerificationCodeIssuedAt;
};

// Failed sign-in attempts counted under one key (a submitted e-mail address, a client address
// or a user's one-time password), and until when further attempts under it must wait.
struct SignInThrottle {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string ThrottleKey;
  std::int64_t Failures = 0;
  std::optional<TimePoint> LastFailureAt;
  std::optional<TimePoint> BlockedUntil;
};

// An access token revoked before its expiry: its identifier (the jti claim) is refused until
// the token's own exp, after which the row may go.
struct RevokedAccessToken {
  data::Id Id = 0;
  TimePoint CreatedAt{};
  std::string Jti;
  TimePoint ExpiresAt{};
};

struct HttpSession {
  data::Id Id = 0;
  std::string Data;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> ExpiresOn;
};

}  // namespace quillora::data
