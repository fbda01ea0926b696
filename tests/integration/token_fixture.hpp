// The token endpoints' world: a stored client set, a user with a live session, one signing key
// and the real server on it (SQLite, or MariaDB when asked), with helpers to post forms and to
// read the tokens.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth/auth_context.hpp"
#include "core/consent/code_issuer.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "security/crypto.hpp"
#include "support/signing_keys.hpp"
#include "support/test_database.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using std::chrono::seconds;

constexpr std::int64_t kNow = 1714564800;  // 2024-05-01 12:00:00 UTC
constexpr const char* kIssuer = "http://127.0.0.1";
constexpr const char* kRedirect = "https://app.example.test/callback";
// It has 46 characters; PKCE requires at least 43.
constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789-0123";
constexpr const char* kSecret = "app-secret-Zx9";
constexpr const char* kSessionId = "2d6e5f1a-7b8c-4d9e-a0f1-b2c3d4e5f6a7";
// The 32 characters are used directly as the key. Settings and client secrets must share it, or
// the server could not decrypt the secrets stored by SaveClient.
constexpr const char* kAesKey = "0123456789abcdef0123456789abcdef";

constexpr const char* kConfidentialText =
    "This client is configured as confidential (not public), which means a client_secret is "
    "required for authentication. Please provide a valid client_secret to proceed.";
constexpr const char* kBothPlacesText =
    "Client credentials must be sent either in the Authorization header or in the request body, "
    "not both.";

// RSA key generation is slow, so each process makes its key once.
const security::RsaKey& SigningKey() {
  static const security::RsaKey key = *security::GeneratePrivateKey(2048);
  return key;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  // Unsigned, because a negative char is not valid for isalnum and would give a negative index
  // into hex. For example '+' is 0x2B: the high half 2 and the low half 11 give "%2B".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using Form = std::map<std::string, std::string>;

// The map holds each name once and is walked in key order, so equal forms give equal bodies: b=2
// and a="x y" become "a=x%20y&b=2".
std::string Encode(const Form& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    body += (body.empty() ? "" : "&") + UrlEncode(key) + "=" + UrlEncode(value);
  }
  return body;
}

// Both parts are encoded before joining, so a colon inside the id becomes %3A and the first plain
// colon is the separator.
std::string Basic(const std::string& id, const std::string& secret) {
  return "Basic " + security::Base64Encode(UrlEncode(id) + ":" + UrlEncode(secret));
}

// Meant for comparison with a whole response body, so the member order and the closing newline
// both count.
std::string ErrorBody(const std::string& error, const std::string& description) {
  nlohmann::ordered_json body;
  body["error"] = error;
  body["error_description"] = description;
  return body.dump() + "\n";
}

// signatureValid stays false unless Decode gets as far as a successful check, so a malformed token
// never looks signed.
struct Decoded {
  Json header;
  Json claims;
  bool signatureValid = false;
};

class TokenEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Backend::Sqlite); }

  // The order matters: the server uses the database handle, and database_ is what opened it. Left
  // to the destructor, database_ would go first, because it is declared after the other two.
  void TearDown() override {
    server_.reset();
    db_.reset();
    database_.reset();
  }

  void Start(Backend backend) {
    database_.emplace(backend, "quillora_token_");
    db_ = database_->Open();
    ASSERT_TRUE(db_);
    // Set before migrating and seeding, so any time the database takes from its clock is already
    // the tests' time.
    db_->SetClock(clock_);
    auto migrated = db_->migrate();
    // A failed assertion leaves Start early, with server_ still null.
    ASSERT_TRUE(migrated) << migrated.error().Message();
    Seed();

    TestServer::Options options;
    options.database = db_;
    options.clock = clock_;
    options.config = {{"BaseUrl", kIssuer}};
    // Enough workers that the concurrent requests really meet in the database.
    options.listener.workerThreads = 24;
    server_ = std::make_unique<TestServer>(options);
  }

  // The assertion leaves only this helper, so Seed continues after a failed save, with the failure
  // and its message recorded.
  static void Check(const Status& status) { ASSERT_TRUE(status) << status.error().Message(); }

  // The order follows the Ids: the resource before its permission, the permission before the
  // clients and the user who hold it, the user before the session.
  void Seed() {
    data::Settings s;
    s.AppName = "Quillora";
    s.Issuer = kIssuer;
    s.SessionAuthenticationKey = std::string(64, 'a');
    s.SessionEncryptionKey = std::string(32, 'b');
    s.AESEncryptionKey = kAesKey;
    s.TokenExpirationInSeconds = 300;
    // The idle limits, 3600 here and 7200 for user sessions, are far below the lifetimes of 86400,
    // so a test can pass the first without reaching the second.
    s.RefreshTokenOfflineIdleTimeoutInSeconds = 3600;
    s.RefreshTokenOfflineMaxLifetimeInSeconds = 86400;
    s.UserSessionIdleTimeoutInSeconds = 7200;
    s.UserSessionMaxLifetimeInSeconds = 86400;
    Check(db_->SaveSettings(s));

    StoreSigningKey(*db_, SigningKey(), "key-current", "current");

    data::Resource backend;
    backend.ResourceIdentifier = "backend";
    Check(db_->SaveResource(backend));
    backendRead_.PermissionIdentifier = "read";
    backendRead_.ResourceId = backend.Id;
    // The resource is attached in memory as well, so the copies handed to the client and the user
    // carry it along with its Id.
    backendRead_.Resource = backend;
    Check(db_->SavePermission(backendRead_));

    // Three different cases: app is confidential, has both grants and holds the backend
    // permission; spa is public with codes only; bare is confidential with client credentials only
    // and no permission.
    app_ = SaveClient("app", false, true, true, {backendRead_});
    spa_ = SaveClient("spa", true, true, false, {});
    bare_ = SaveClient("bare", false, false, true, {});

    user_.Enabled = true;
    user_.Subject = "3d8f1a6e-2b4c-4d5e-9f60-718293a4b5c6";
    user_.Username = "ann";
    user_.Email = "ann@example.test";
    user_.PasswordHash = "hash";
    user_.Permissions = {backendRead_};
    Check(db_->SaveUser(user_));

    data::UserSession session;
    session.SessionIdentifier = kSessionId;
    // With kNow at 12:00:00 the session began at 11:50:00 and was last used at 11:59:00, well
    // inside the idle limit.
    session.Started = Now() - seconds(600);
    session.LastAccessed = Now() - seconds(60);
    session.AuthTime = session.Started;
    session.AuthMethods = "pwd";
    session.AcrLevel = std::string(data::kAcrLevel1);
    session.UserId = user_.Id;
    Check(db_->CreateUserSession(session));
  }

  data::Client SaveClient(const std::string& identifier, bool isPublic, bool code,
                          bool clientCredentials, std::vector<data::Permission> permissions) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = true;
    client.IsPublic = isPublic;
    client.AuthorizationCodeEnabled = code;
    client.ClientCredentialsEnabled = clientCredentials;
    client.IncludeOpenIDConnectClaimsInAccessToken = "default";
    client.DefaultAcrLevel = std::string(data::kAcrLevel1);
    // A public client gets no secret. The others share kSecret, encrypted with the key in the
    // settings.
    if (!isPublic) {
      client.ClientSecretEncrypted = *security::EncryptText(kSecret, kAesKey);
    }
    client.Permissions = std::move(permissions);
    EXPECT_TRUE(db_->SaveClient(client));
    // The copy is returned after saving, so it carries the assigned Id.
    return client;
  }

  static TimePoint Now() { return TimePoint(seconds(kNow)); }

  // A code for `client` as the consent step leaves it, through the code issuer.
  std::string IssueCode(const data::Client& client, const std::string& scope) {
    core::AuthContext context;
    context.ClientId = client.ClientIdentifier;
    context.RedirectURI = kRedirect;
    context.ResponseType = "code";
    context.CodeChallengeMethod = "S256";
    // Derived from kVerifier, the same value CodeForm sends, so an unchanged form passes the PKCE
    // check.
    context.CodeChallenge = security::GeneratePKCECodeChallenge(kVerifier);
    context.SetScope(scope);
    context.Nonce = "nonce-1";
    context.AcrLevel = std::string(data::kAcrLevel1);
    context.AuthMethods = "pwd";
    // Twenty seconds ago, whereas the stored session says ten minutes, so a test can see which of
    // the two times ends up in a token.
    context.AuthTime = Now() - seconds(20);
    context.UserId = user_.Id;
    context.AuthCompleted = true;
    auto code = core::CodeIssuer(*db_).CreateAuthCode(core::CreateCodeInput(context, kSessionId));
    EXPECT_TRUE(code) << code.error().Message();
    return code ? code->Code : std::string();
  }

  Form CodeForm(const std::string& code, const std::string& clientId = "app") {
    Form form = {{"grant_type", "authorization_code"},
                 {"code", code},
                 {"redirect_uri", kRedirect},
                 {"code_verifier", kVerifier},
                 {"client_id", clientId}};
    // Only app gets its secret filled in. For another client id a test adds one itself, or leaves
    // it out as a public client would.
    if (clientId == "app") {
      form["client_secret"] = kSecret;
    }
    return form;
  }

  Form RefreshForm(const std::string& refreshToken) {
    return {{"grant_type", "refresh_token"},
            {"refresh_token", refreshToken},
            {"client_id", "app"},
            {"client_secret", kSecret}};
  }

  HttpResponse PostForm(const std::string& path, const Form& form,
                        const std::string& authorization = "") {
    HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Without a value the header is absent rather than empty, so credentials in the form stand
    // alone.
    if (!authorization.empty()) {
      headers.emplace_back("Authorization", authorization);
    }
    return Post(server_->Url(path), Encode(form), headers);
  }

  HttpResponse PostToken(const Form& form, const std::string& authorization = "") {
    return PostForm("/auth/token", form, authorization);
  }

  // A 200 answer's JSON, with the headers every success carries.
  Json ExpectTokens(const HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    EXPECT_EQ(res.Header("Pragma"), "no-cache");
    EXPECT_EQ(res.body.back(), '\n');
    // Any other status gives an empty object, so an error answer does not reach the parser.
    return res.status == 200 ? Json::parse(res.body) : Json::object();
  }

  // Splits a compact token and checks its signature against the stored current key's public PEM.
  Decoded Decode(const std::string& token) {
    Decoded out;
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      ADD_FAILURE() << "not a compact token: " << token;
      return out;
    }
    // A part that is not valid base64url reads as an empty object, so the caller's claim checks
    // fail instead of a missing value being used.
    out.header = Json::parse(security::Base64UrlDecode(token.substr(0, first)).value_or("{}"));
    out.claims = Json::parse(
        security::Base64UrlDecode(token.substr(first + 1, second - first - 1)).value_or("{}"));
    // The key comes from the database and not from SigningKey(), so the check also covers what was
    // stored.
    auto key = db_->GetCurrentSigningKey();
    EXPECT_TRUE(key && *key);
    auto publicKey = security::ParsePublicKeyPEM((*key)->PublicKeyPEM);
    EXPECT_TRUE(publicKey);
    const auto signature = security::Base64UrlDecode(token.substr(second + 1));
    // The signature covers the header and payload exactly as received, including the dot between
    // them, so that text is cut from the token and not encoded again.
    out.signatureValid = publicKey && signature &&
                         security::VerifyRS256(*publicKey, token.substr(0, second), *signature);
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Now());
  std::shared_ptr<data::Database> db_;
  std::unique_ptr<TestServer> server_;
  std::optional<TestDatabase> database_;
  data::Permission backendRead_;
  data::Client app_, spa_, bare_;
  data::User user_;
};

}  // namespace
}  // namespace quillora::testing
