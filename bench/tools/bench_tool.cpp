// Prepares a running server's database for the benchmarks: registers a confidential
// client-credentials client, mints a user access token with the current signing key, or
// registers an authorization-code client and mints codes for it as a sign-in would.
// Reads the same QUILLORA_DB_* environment as the server. Usage:
//   quillora-bench-tool register-client [resource:permission]   prints "CLIENT_ID CLIENT_SECRET"
//   quillora-bench-tool user-token                              prints an access token
//   quillora-bench-tool register-code-client     prints "CLIENT_ID CLIENT_SECRET REDIRECT_URI"
//   quillora-bench-tool seed-users N             adds N users (user-<n>@bench.example.test, given
//                                                name Given<n>, family name Family<n>) in one
//                                                transaction; prints N
//   quillora-bench-tool codes N VERIFIER         prints N unused codes, one per line, of one
//                                                new user session, with the S256 challenge of
//                                                VERIFIER and the scope "openid profile email"
//   quillora-bench-tool signin-users N           makes (or keeps) the users signin-<n>@bench.
//                                                example.test for n = 1..N and gives them one
//                                                fresh random password; prints it
//   quillora-bench-tool bcrypt-time N            hashes N passwords on one thread as the server
//                                                does (bcrypt, cost 10); prints the seconds per
//                                                hash (opens no database)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/consent/code_issuer.hpp"
#include "core/token/token_issuer.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

using namespace quillora;

namespace {

constexpr const char* kClientId = "bench-client";
constexpr const char* kCodeClientId = "bench-code-client";
constexpr const char* kCodeRedirect = "http://127.0.0.1/bench/callback";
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

// The benchmark user, created on first use with a random password and a few profile claims.
Result<data::User> EnsureUser(data::Database& db) {
  auto found = db.GetUserByEmail(kUserEmail);
  if (!found) {
    return Fail(found.error());
  }
  if (*found) {
    return **found;
  }
  auto hash = security::HashPassword(security::GenerateSecureRandomString(32));
  if (!hash) {
    return Fail(hash.error());
  }
  data::User user;
  user.Enabled = true;
  user.Subject = data::NewUuid();
  user.Email = kUserEmail;
  user.EmailVerified = true;
  user.Username = "bench-user";
  user.GivenName = "Bench";
  user.FamilyName = "User";
  user.PasswordHash = *hash;
  if (auto saved = db.SaveUser(user); !saved) {
    return Fail(saved.error());
  }
  return user;
}

// Saves the client with a fresh secret (the row is reused) and prints "ID SECRET".
Result<std::string> SaveWithFreshSecret(data::Database& db, data::Client& client,
                                        const data::Settings& settings) {
  const std::string secret = security::GenerateSecureRandomString(40);
  auto encrypted = security::EncryptText(secret, settings.AESEncryptionKey);
  if (!encrypted) {
    return Fail(encrypted.error());
  }
  client.ClientSecretEncrypted = *encrypted;
  if (auto saved = db.SaveClient(client); !saved) {
    return Fail(saved.error());
  }
  return secret;
}

int RegisterCodeClient(data::Database& db) {
  auto settings = LoadSettings(db);
  if (!settings) {
    return Failed(settings.error());
  }
  auto existing = db.GetClientByClientIdentifier(kCodeClientId);
  if (!existing) {
    return Failed(existing.error());
  }
  const bool isNew = !*existing;
  data::Client client = isNew ? data::Client{} : **existing;
  client.ClientIdentifier = kCodeClientId;
  client.Description = "Benchmark authorization-code client";
  client.Enabled = true;
  client.IsPublic = false;
  client.AuthorizationCodeEnabled = true;
  client.ConsentRequired = false;
  client.IncludeOpenIDConnectClaimsInAccessToken = "default";
  client.DefaultAcrLevel = std::string(data::kAcrLevel1);
  auto secret = SaveWithFreshSecret(db, client, *settings);
  if (!secret) {
    return Failed(secret.error());
  }
  if (isNew) {
    data::RedirectURI uri;
    uri.URI = kCodeRedirect;
    uri.ClientId = client.Id;
    if (auto saved = db.SaveRedirectURI(uri); !saved) {
      return Failed(saved.error());
    }
  }
  std::cout << kCodeClientId << " " << *secret << " " << kCodeRedirect << "\n";
  return 0;
}

// Mints `count` codes the way the end of a sign-in does: one user session, then a code per
// authorization request of the registered code client.
int Codes(data::Database& db, const std::string& countText, const std::string& verifier) {
  char* end = nullptr;
  const long count = std::strtol(countText.c_str(), &end, 10);
  if (end == countText.c_str() || *end != '\0' || count < 1 || count > 10'000'000) {
    return Failed(Error("the count must be a number from 1 to 10000000"));
  }
  if (verifier.size() < 43 || verifier.size() > 128) {
    return Failed(Error("the verifier must have 43 to 128 characters"));
  }
  auto user = EnsureUser(db);
  if (!user) {
    return Failed(user.error());
  }
  const TimePoint now = db.Now();
  data::UserSession session;
  session.SessionIdentifier = data::NewUuid();
  session.Started = now;
  session.LastAccessed = now;
  session.AuthTime = now;
  session.AuthMethods = "pwd";
  session.AcrLevel = std::string(data::kAcrLevel1);
  session.IpAddress = "127.0.0.1";
  session.DeviceName = "Benchmark";
  session.DeviceType = "Computer";
  session.DeviceOS = "Linux";
  session.UserId = user->Id;
  if (auto created = db.CreateUserSession(session); !created) {
    return Failed(created.error());
  }

  core::AuthContext context;
  context.ClientId = kCodeClientId;
  context.RedirectURI = kCodeRedirect;
  context.ResponseType = "code";
  context.ResponseMode = "query";
  context.CodeChallengeMethod = "S256";
  context.CodeChallenge = security::GeneratePKCECodeChallenge(verifier);
  context.SetScope("openid profile email");
  context.AcrLevel = std::string(data::kAcrLevel1);
  context.AuthMethods = "pwd";
  context.AuthTime = now;
  context.UserId = user->Id;
  context.AuthCompleted = true;
  const core::CodeIssuer issuer(db);
  std::string out;
  for (long i = 0; i < count; ++i) {
    context.State = "s" + std::to_string(i);
    context.Nonce = "n" + std::to_string(i);
    auto code = issuer.CreateAuthCode(core::CreateCodeInput(context, session.SessionIdentifier));
    if (!code) {
      return Failed(code.error());
    }
    out += code->Code;
    out += '\n';
  }
  std::cout << out;
  return 0;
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
  // A fresh secret on every run; the client row is reused.
  auto secret = SaveWithFreshSecret(db, client, *settings);
  if (!secret) {
    return Failed(secret.error());
  }
  if (!holdsIt) {
    if (auto added = db.AddClientPermission(client.Id, permission->Id); !added) {
      return Failed(added.error());
    }
  }
  std::cout << kClientId << " " << *secret << "\n";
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
  auto found = EnsureUser(db);
  if (!found) {
    return Failed(found.error());
  }
  const data::User& user = *found;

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
  const core::TokenIssuer issuer(db, clock, security::SystemRandomSource(), config::GetBaseUrl());
  auto response = issuer.GenerateTokenResponseForAuthCode(*settings, {**loaded});
  if (!response) {
    return Failed(response.error());
  }
  std::cout << response->AccessToken << "\n";
  return 0;
}

// Users for complete sign-ins through the password page, one per concurrent sign-in so that no
// two run under one account at once; all get one fresh password (hashed once).
int SignInUsers(data::Database& db, std::string_view countText) {
  const long long count = std::atoll(std::string(countText).c_str());
  if (count <= 0 || count > 100000) {
    std::cerr << "quillora-bench-tool: signin-users needs a count from 1 to 100000\n";
    return 2;
  }
  const std::string password = security::GenerateSecureRandomString(24);
  auto hash = security::HashPassword(password);
  if (!hash) {
    return Failed(hash.error());
  }
  for (long long i = 1; i <= count; ++i) {
    const std::string email = "signin-" + std::to_string(i) + "@bench.example.test";
    auto found = db.GetUserByEmail(email);
    if (!found) {
      return Failed(found.error());
    }
    data::User user = *found ? **found : data::User{};
    if (!*found) {
      user.Subject = data::NewUuid();
      user.Email = email;
      user.EmailVerified = true;
      user.Username = "signin-" + std::to_string(i);
      user.GivenName = "Signin";
      user.FamilyName = std::to_string(i);
    }
    user.Enabled = true;
    user.PasswordHash = *hash;
    if (auto saved = db.SaveUser(user); !saved) {
      return Failed(saved.error());
    }
  }
  std::cout << password << "\n";
  return 0;
}

int BcryptTime(std::string_view countText) {
  const long long count = std::atoll(std::string(countText).c_str());
  if (count <= 0) {
    std::cerr << "quillora-bench-tool: bcrypt-time needs a positive count\n";
    return 2;
  }
  const std::string password = security::GenerateSecureRandomString(24);
  const auto start = std::chrono::steady_clock::now();
  for (long long i = 0; i < count; ++i) {
    if (auto hash = security::HashPassword(password); !hash) {
      return Failed(hash.error());
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count() / static_cast<double>(count));
  return 0;
}

}  // namespace

// Many users at once, for the console's list and search figures: one transaction, one prepared
// insert repeated.
int SeedUsers(data::Database& db, std::string_view countText) {
  const long long count = std::atoll(std::string(countText).c_str());
  if (count <= 0) {
    std::cerr << "quillora-bench-tool: seed-users needs a positive count\n";
    return 2;
  }
  const TimePoint now = SystemClock().Now();
  auto seeded = db.InTransaction("unable to seed users", [&](data::Connection& c) {
    for (long long i = 1; i <= count; ++i) {
      data::User user;
      user.CreatedAt = user.UpdatedAt = now;
      user.Enabled = true;
      user.Subject = data::NewUuid();
      user.Email = "user-" + std::to_string(i) + "@bench.example.test";
      user.Username = "user" + std::to_string(i);
      user.GivenName = "Given" + std::to_string(i);
      user.FamilyName = "Family" + std::to_string(i);
      user.PasswordHash = "not-a-hash";
      c.Insert(user);
    }
  });
  if (!seeded) {
    return Failed(seeded.error());
  }
  std::cout << count << "\n";
  return 0;
}

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command != "register-client" && command != "user-token" &&
      command != "register-code-client" && !(command == "signin-users" && argc == 3) &&
      !(command == "codes" && argc == 4) && !(command == "seed-users" && argc == 3) &&
      !(command == "bcrypt-time" && argc == 3)) {
    std::cerr << "usage: quillora-bench-tool register-client [resource:permission] | user-token"
                 " | register-code-client | codes N VERIFIER | seed-users N | signin-users N"
                 " | bcrypt-time N\n";
    return 2;
  }
  if (command == "bcrypt-time") {
    return BcryptTime(argv[2]);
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
  if (command == "register-code-client") {
    return RegisterCodeClient(db);
  }
  if (command == "codes") {
    return Codes(db, argv[2], argv[3]);
  }
  if (command == "seed-users") {
    return SeedUsers(db, argv[2]);
  }
  if (command == "signin-users") {
    return SignInUsers(db, argv[2]);
  }
  return UserToken(db);
}
