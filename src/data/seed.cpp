// First-run contents: the system client and resource, the administrator, two signing keys and
// the settings row with its generated keys.
#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/key_material.hpp"
#include "data/named_lock.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::data {
namespace {

Result<std::string> RandomKey(std::size_t length) {
  std::string key(length, '\0');
  if (!security::RandomBytes(key.data(), key.size())) {
    return Fail("unable to generate a random key: the secure random source failed");
  }
  return key;
}

}  // namespace

bool Database::isDbEmpty() {
  auto settings = GetSettings();
  return settings && !settings->has_value();
}

Status Database::seed() {
  // Instances started at the same moment on one empty database must seed it once. The check
  // for an empty database runs inside the seed's transaction, under a database-wide lock: a
  // named lock on MySQL and PostgreSQL, and on SQLite the write lock the transaction takes at
  // its start. On a Galera cluster the named lock holds only on one node; there the second
  // seed's commit collides with the first one's rows, and its restarted transaction finds them.
  // What a read kept while the seed's transaction was open is dropped once it has ended.
  struct Forget {
    Database& db;
    ~Forget() { db.ForgetCachedRows(); }
  } forget{*this};
  return WithSession("unable to seed the database", [&](Connection& c) -> Status {
    NamedLock lock(c, "quillora_seed");
    if (!lock.Acquire(std::chrono::seconds(120))) {
      return Fail(
          "unable to seed the database: another instance held the seed lock for two minutes");
    }
    Status seeded = seedLocked();
    lock.Release();
    return seeded;
  });
}

Status Database::seedLocked() {
  bool seeded = false;
  auto written = InTransaction("unable to seed the database", [&](Connection&) -> Status {
    seeded = false;
    if (!isDbEmpty()) {
      return {};
    }
    const std::string adminPassword = config::GetString("Admin.Password");
    if (adminPassword.empty()) {
      return Fail(
          "unable to seed the database: the environment variable QUILLORA_ADMIN_PASSWORD is "
          "required on the first start (the administrator's password)");
    }
    log::Info("seeding database");
    seeded = true;
    // One transaction: a seed that fails part-way leaves the database empty, so that the next
    // start seeds it again instead of tripping over the rows written so far.
    auto aesKey = RandomKey(32);
    if (!aesKey) {
      return Fail(aesKey.error());
    }
    auto clientSecret = security::EncryptText(security::GenerateSecureRandomString(60), *aesKey);
    if (!clientSecret) {
      return Fail(clientSecret.error());
    }
    Client client;
    client.ClientIdentifier = "system-website";
    client.Description = "Website client (system-level)";
    client.Enabled = true;
    client.ConsentRequired = false;
    client.IsPublic = false;
    client.AuthorizationCodeEnabled = true;
    client.ClientCredentialsEnabled = false;
    client.IncludeOpenIDConnectClaimsInAccessToken = String(ThreeStateSetting::Default);
    client.DefaultAcrLevel = String(AcrLevel::Level2);
    client.ClientSecretEncrypted = std::move(*clientSecret);
    RedirectURI callback;
    callback.URI = config::GetBaseUrl() + "/auth/callback";
    client.RedirectURIs.push_back(std::move(callback));
    if (auto s = SaveClient(client); !s) {
      return s;
    }

    auto passwordHash = security::HashPassword(adminPassword);
    if (!passwordHash) {
      return Fail(passwordHash.error());
    }

    Resource resource;
    resource.ResourceIdentifier = "authserver";
    resource.Description = "Authorization server (system-level)";
    if (auto s = SaveResource(resource); !s) {
      return s;
    }
    const std::pair<const char*, const char*> permissionRows[] = {
        {"userinfo", "Access to the OpenID Connect user info endpoint"},
        {"manage-account", "View and update user account data for the current user"},
        {"admin-website", "Manage the authorization server settings via the web interface"},
    };
    std::vector<Permission> permissions;
    for (const auto& [identifier, description] : permissionRows) {
      Permission p;
      p.PermissionIdentifier = identifier;
      p.Description = description;
      p.ResourceId = resource.Id;
      if (auto s = SavePermission(p); !s) {
        return s;
      }
      permissions.push_back(std::move(p));
    }

    User admin;
    admin.Enabled = true;
    admin.EmailVerified = true;
    admin.Subject = NewUuid();
    if (admin.Subject.empty()) {
      return Fail("unable to generate a subject: the secure random source failed");
    }
    admin.Email = config::GetString("Admin.Email");
    admin.PasswordHash = std::move(*passwordHash);
    admin.Permissions = {permissions[1], permissions[2]};
    if (auto s = SaveUser(admin); !s) {
      return s;
    }

    for (KeyState state : {KeyState::Current, KeyState::Next}) {
      auto pair = MakeKeyPair(state, GenerateSigningPrivateKey);
      if (!pair) {
        return Fail(pair.error());
      }
      if (auto s = SaveKeyPair(*pair); !s) {
        return s;
      }
    }

    auto sessionAuthenticationKey = RandomKey(64);
    if (!sessionAuthenticationKey) {
      return Fail(sessionAuthenticationKey.error());
    }
    auto sessionEncryptionKey = RandomKey(32);
    if (!sessionEncryptionKey) {
      return Fail(sessionEncryptionKey.error());
    }
    Settings settings;
    settings.AppName = config::GetString("AppName");
    settings.Issuer = config::GetString("Issuer");
    settings.UITheme = "";
    settings.PasswordPolicy = PasswordPolicy::Low;
    settings.SelfRegistrationEnabled = true;
    settings.SelfRegistrationRequiresEmailVerification = false;
    settings.TokenExpirationInSeconds = 300;
    settings.RefreshTokenOfflineIdleTimeoutInSeconds = 2'592'000;
    settings.RefreshTokenOfflineMaxLifetimeInSeconds = 31'536'000;
    settings.UserSessionIdleTimeoutInSeconds = 7'200;
    settings.UserSessionMaxLifetimeInSeconds = 86'400;
    settings.IncludeOpenIDConnectClaimsInAccessToken = false;
    settings.SessionAuthenticationKey = std::move(*sessionAuthenticationKey);
    settings.SessionEncryptionKey = std::move(*sessionEncryptionKey);
    settings.AESEncryptionKey = std::move(*aesKey);
    return SaveSettings(settings);
  });
  if (!written) {
    return written;
  }
  log::Info(seeded ? "finished seeding database" : "no need to seed");
  return {};
}

}  // namespace quillora::data
