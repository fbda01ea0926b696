// Prepares a running server's database for the benchmarks: registers a confidential
// client-credentials client, or mints a user access token with the current signing key.
// Reads the same QUILLORA_DB_* environment as the server. Usage:
//   quillora-bench-tool register-client [resource:permission]   prints "CLIENT_ID CLIENT_SECRET"
//   quillora-bench-tool user-token                              prints an access token
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "core/token/token_issuer.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

using namespace quillora;

namespace {

constexpr const char* kClientId = "bench-client";
constexpr const char* kUserEmail = "bench-user@quillora.local";
// The seeded client whose code the user token is minted from.
constexpr const char* kSystemClient = "system-website";

int Failed(const Error& error) {
  std::cerr << "quillora-bench-tool: " << error.Message() << "\n";
  return 1;
}

Result<data::Settings> LoadSettings(data::Database& db) {
  auto settings = db.GetSettings();
  if (!settings) {
    return Fail(settings.error());
  }
  if (!*settings) {
    return Fail("unable to read settings: the database is not seeded");
  }
  return **settings;
}

Result<data::Permission> EnsurePermission(data::Database& db, const std::string& scope) {
  const std::size_t colon = scope.find(':');
  if (colon == std::string::npos || scope.find(':', colon + 1) != std::string::npos) {
    return Fail("the scope must be resource:permission");
  }
  auto resource = db.GetResourceByResourceIdentifier(scope.substr(0, colon));
  if (!resource) {
    return Fail(resource.error());
  }
  data::Resource r;
  if (*resource) {
    r = **resource;
  } else {
    r.ResourceIdentifier = scope.substr(0, colon);
    r.Description = "Benchmark resource";
    if (auto saved = db.SaveResource(r); !saved) {
      return Fail(saved.error());
    }
  }
  auto permissions = db.GetPermissionsByResourceId(r.Id);
  if (!permissions) {
    return Fail(permissions.error());
  }
  for (const data::Permission& p : *permissions) {
    if (p.PermissionIdentifier == scope.substr(colon + 1)) {
      return p;
    }
  }
  data::Permission p;
  p.PermissionIdentifier = scope.substr(colon + 1);
  p.Description = "Benchmark permission";
  p.ResourceId = r.Id;
  p.Resource = r;
  if (auto saved = db.SavePermission(p); !saved) {
    return Fail(saved.error());
  }
  return p;
}

int RegisterClient(data::Database& db, const std::string& scope) {
  auto settings = LoadSettings(db);
  if (!settings) {
    return Failed(settings.error());
  }
  auto permission = EnsurePermission(db, scope);
  if (!permission) {
    return Failed(permission.error());
  }
  // A fresh secret on every run; the client row is reused.
  const std::string secret = security::GenerateSecureRandomString(40);
  auto encrypted = security::EncryptText(secret, settings->AESEncryptionKey);
  if (!encrypted) {
    return Failed(encrypted.error());
  }
  auto existing = db.GetClientByClientIdentifier(kClientId);
  if (!existing) {
    return Failed(existing.error());
  }
  data::Client client = *existing ? **existing : data::Client{};
  client.ClientIdentifier = kClientId;
  client.Description = "Benchmark client";
  client.Enabled = true;
  client.IsPublic = false;
  client.ClientCredentialsEnabled = true;
  client.ClientSecretEncrypted = *encrypted;
  client.IncludeOpenIDConnectClaimsInAccessToken = "default";
  client.DefaultAcrLevel = std::string(data::kAcrLevel1);
  const bool holdsIt = [&] {
    for (const data::Permission& p : client.Permissions) {
      if (p.Id == permission->Id) {
        return true;
      }
    }
    return false;
  }();
  if (auto saved = db.SaveClient(client); !saved) {
    return Failed(saved.error());
  }
  if (!holdsIt) {
    if (auto added = db.AddClientPermission(client.Id, permission->Id); !added) {
      return Failed(added.error());
    }
  }
  std::cout << kClientId << " " << secret << "\n";
  return 0;
}

int UserToken(data::Database& db) {
  auto settings = LoadSettings(db);
  if (!settings) {
    return Failed(settings.error());
  }
  auto client = db.GetClientByClientIdentifier(kSystemClient);
  if (!client) {
    return Failed(client.error());
  }
  if (!*client) {
    return Failed(Error("unable to find the system client"));
  }
  auto found = db.GetUserByEmail(kUserEmail);
  if (!found) {
    return Failed(found.error());
  }
  data::User user;
  if (*found) {
    user = **found;
  } else {
    auto hash = security::HashPassword(security::GenerateSecureRandomString(32));
    if (!hash) {
      return Failed(hash.error());
    }
    user.Enabled = true;
    user.Subject = data::NewUuid();
    user.Email = kUserEmail;
    user.EmailVerified = true;
    user.Username = "bench-user";
    user.PasswordHash = *hash;
    if (auto saved = db.SaveUser(user); !saved) {
      return Failed(saved.error());
    }
  }

  // A spent code stands for the sign-in; offline access needs no user session.
  const std::string plain = security::GenerateSecureRandomString(128);
  auto hash = security::HashString(plain);
  if (!hash) {
    return Failed(hash.error());
  }
  data::Code code;
  code.CodeHash = *hash;
  code.ClientId = (*client)->Id;
  code.Scope = "openid offline_access";
  code.RedirectURI = config::GetBaseUrl() + "/auth/callback";
  code.UserId = user.Id;
  code.ResponseMode = "query";
  code.AuthenticatedAt = db.Now();
  code.AcrLevel = std::string(data::kAcrLevel1);
  code.AuthMethods = "pwd";
  code.Used = true;
  if (auto saved = db.SaveCode(code); !saved) {
    return Failed(saved.error());
  }
  auto loaded = db.GetCodeByCodeHash(*hash, true);
  if (!loaded) {
    return Failed(loaded.error());
  }
  if (!*loaded) {
    return Failed(Error("unable to read back the code"));
  }
  const SystemClock clock;
  const core::TokenIssuer issuer(db, clock, config::GetBaseUrl());
  auto response = issuer.GenerateTokenResponseForAuthCode(*settings, {**loaded});
  if (!response) {
    return Failed(response.error());
  }
  std::cout << response->AccessToken << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command != "register-client" && command != "user-token") {
    std::cerr << "usage: quillora-bench-tool register-client [resource:permission] | user-token\n";
    return 2;
  }
  config::InitConfig();
  auto opened = data::NewDatabase();
  if (!opened) {
    return Failed(opened.error());
  }
  data::Database& db = **opened;
  if (command == "register-client") {
    return RegisterClient(db, argc > 2 ? argv[2] : "bench-api:read");
  }
  return UserToken(db);
}
