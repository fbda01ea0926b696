// A small stored world for the token endpoint's tests: settings, a signing key, resources,
// clients, a user with groups and attributes, a live user session, and helpers that store codes
// and decode issued tokens. Runs on every engine of the database fixture.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../data/db_fixture.hpp"
#include "common/clock.hpp"
#include "core/consent/permission_checker.hpp"
#include "core/token/repository_signing_keys.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_validator.hpp"
#include "data/uuid.hpp"
#include "security/crypto.hpp"
#include "support/signing_keys.hpp"

namespace quillora::core::testing {

using std::chrono::seconds;

// The manual clock starts at this second and moves only when a test advances or sets it, so expiry
// checks can land on exact seconds.
inline constexpr std::int64_t kStart = 1700000000;
inline constexpr const char* kIssuer = "https://auth.example.test";
inline constexpr const char* kBaseUrl = "https://auth.example.test";
inline constexpr const char* kRedirect = "https://app.example.test/callback";
// StoreCode derives the stored challenge from this text and CodeRequest sends the text itself, so
// both must use the same constant. Its 46 characters lie above the 43 that PKCE sets as the
// minimum.
inline constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789-0123";
inline constexpr const char* kAppSecret = "app-secret-Zx9";
inline constexpr const char* kSessionId = "session-1";

// One decoded compact token.
struct DecodedToken {
  std::string HeaderText;
  nlohmann::ordered_json Header;
  nlohmann::ordered_json Claims;
  bool SignatureValid = false;
};

// Cuts the token at its first two dots. For "a.b.c" the dots are at 1 and 3, the payload is "b"
// and the signed text is "a.b". The signature result is only stored in SignatureValid, so a test
// that cares must check it. An undecodable payload reads as an empty object, while an undecodable
// header leaves empty text, which the JSON parser rejects by throwing.
inline DecodedToken Decode(const std::string& token, const security::RsaKey& publicKey) {
  DecodedToken out;
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    ADD_FAILURE() << "not a compact token: " << token;
    return out;
  }
  out.HeaderText = security::Base64UrlDecode(token.substr(0, first)).value_or("");
  out.Header = nlohmann::ordered_json::parse(out.HeaderText);
  out.Claims = nlohmann::ordered_json::parse(
      security::Base64UrlDecode(token.substr(first + 1, second - first - 1)).value_or("{}"));
  const auto signature = security::Base64UrlDecode(token.substr(second + 1));
  out.SignatureValid =
      signature && security::VerifyRS256(publicKey, token.substr(0, second), *signature);
  return out;
}

// The ordered JSON type iterates in insertion order, so the result shows the order in which the
// members stood in the token.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

class TokenWorld : public data::testing::DbTest {
 protected:
  static void SetUpTestSuite() {
    // Generating RSA keys is slow, so the PEM texts live in static members and are made once for
    // all tests that share this base. The emptiness check keeps a later suite from replacing them.
    for (std::string* pem : {&currentPem_, &otherPem_}) {
      if (pem->empty()) {
        Result<security::RsaKey> key = security::GeneratePrivateKey(2048);
        ASSERT_TRUE(key) << key.error().Message();
        *pem = security::EncodePrivateKeyToPEM(*key);
      }
    }
  }

  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp does not stop this function. Without the return, the code below
    // would go on to use a database that the skipped test is not meant to have.
    if (IsSkipped()) {
      return;
    }
    db_ = &Migrated();
    // The database, the parser, the validator and the issuer all get the same clock, so advancing
    // it ages stored rows and tokens together.
    db_->SetClock(clock_);

    settings_.Issuer = kIssuer;
    settings_.TokenExpirationInSeconds = 300;
    settings_.RefreshTokenOfflineIdleTimeoutInSeconds = 3600;
    settings_.RefreshTokenOfflineMaxLifetimeInSeconds = 30 * 86400;
    settings_.UserSessionIdleTimeoutInSeconds = 7200;
    settings_.UserSessionMaxLifetimeInSeconds = 86400;
    settings_.IncludeOpenIDConnectClaimsInAccessToken = false;
    // SaveClient encrypts client secrets with this key and the requests point at the same
    // settings. It has to be set before the first client is saved and stay unchanged afterwards.
    settings_.AESEncryptionKey = "0123456789abcdef0123456789abcdef";

    currentKey_ = SaveKey("current", "key-current", currentPem_);

    // Resources come before permissions because SavePermission copies the resource's Id, and
    // permissions come before the clients and the user that list them.
    authserver_ = SaveResource("authserver");
    userinfo_ = SavePermission(authserver_, "userinfo");
    backend_ = SaveResource("backend");
    backendRead_ = SavePermission(backend_, "read");
    backendWrite_ = SavePermission(backend_, "write");
    other_ = SaveResource("other");
    otherX_ = SavePermission(other_, "x");

    // The order of the permissions matters: a client credentials request without a scope is
    // expected to yield "backend:read other:x".
    app_ = SaveClient("app", {.confidential = true, .code = true, .clientCredentials = true},
                      {backendRead_, otherX_});
    // Public, yet with client credentials switched on, so a refusal of that grant can only come
    // from the client being public and not from the flow being disabled.
    spa_ = SaveClient("spa", {.confidential = false, .code = true, .clientCredentials = true}, {});
    SaveClient("m2m", {.confidential = true, .code = false, .clientCredentials = true},
               {backendWrite_});
    SaveClient("codeonly", {.confidential = true, .code = true, .clientCredentials = false}, {});
    SaveClient("bare", {.confidential = true, .code = false, .clientCredentials = true}, {});
    SaveClient("off", {.enabled = false, .confidential = true, .code = true}, {});

    user_.Enabled = true;
    user_.Subject = data::NewUuid();
    user_.Username = "jdoe";
    user_.GivenName = "Jane";
    user_.FamilyName = "Doe";
    user_.Nickname = "   ";
    user_.Email = "jane@example.test";
    user_.EmailVerified = true;
    user_.ZoneInfo = "Europe/Lisbon";
    user_.Locale = "pt-PT";
    user_.BirthDate =
        data::TimePoint(std::chrono::sys_days(std::chrono::year(1990) / std::chrono::April / 7));
    user_.PhoneNumber = "+351 912 345 678";
    user_.AddressLocality = "Lisboa";
    user_.AddressCountry = "Portugal";
    // The user holds backend:read directly and not backend:write, which leaves the latter free for
    // tests that grant it through a group.
    user_.Permissions = {backendRead_};
    Check(db_->SaveUser(user_));

    // Needs the saved user's Id. The session began 3600 seconds ago, within the maximum of 86400,
    // and counts as accessed now, so it stays live until a test ages or deletes it.
    SaveSession(kSessionId, Now() - seconds(3600));

    // Each dereferenced member must already hold a value: the parser takes the key source, and the
    // validator takes the parser and the checker. Reordering these lines would dereference an
    // empty optional.
    keySource_.emplace(*db_);
    parser_.emplace(*keySource_, *clock_);
    checker_.emplace(*db_);
    validator_.emplace(*db_, *parser_, *checker_, *clock_);
    issuer_.emplace(*db_, *clock_, security::SystemRandomSource(), kBaseUrl);
  }

  static TimePoint Now(std::int64_t offset = 0) { return TimePoint(seconds(kStart + offset)); }
  TimePoint ClockNow() const { return clock_->Now(); }

  // The assertion returns from this helper only. A failed save is reported, but the calling test
  // carries on with its next line.
  static void Check(const Status& status) { ASSERT_TRUE(status) << status.error().Message(); }

  data::KeyPair SaveKey(const std::string& state, const std::string& kid, const std::string& pem) {
    return ::quillora::testing::StoreSigningKey(*db_, security::ParsePrivateKeyPEM(pem).value(),
                                                kid, state);
  }

  // The current key moves to "previous" and a fresh one becomes current.
  void RotateKeys() {
    // The old row leaves the "current" state before the new one enters it, so two keys are not
    // current at once. There is one spare key, so a test can rotate once; a second call would
    // store the same key and kid again.
    data::KeyPair old = currentKey_;
    old.State = "previous";
    Check(db_->SaveKeyPair(old));
    currentKey_ = SaveKey("current", "key-rotated", otherPem_);
  }

  // Follows currentKey_, so after RotateKeys a token issued earlier no longer verifies against the
  // key returned here.
  security::RsaKey CurrentPublicKey() const {
    return *security::ParsePublicKeyPEM(currentKey_.PublicKeyPEM);
  }

  data::Resource SaveResource(const std::string& identifier) {
    data::Resource resource;
    resource.ResourceIdentifier = identifier;
    Check(db_->SaveResource(resource));
    return resource;
  }

  data::Permission SavePermission(const data::Resource& resource, const std::string& identifier) {
    data::Permission permission;
    permission.PermissionIdentifier = identifier;
    permission.ResourceId = resource.Id;
    permission.Resource = resource;
    Check(db_->SavePermission(permission));
    return permission;
  }

  // Tests fill this with designated initializers, which must follow the declaration order. A new
  // flag needs a default that leaves the existing clients unchanged.
  struct ClientFlags {
    bool enabled = true;
    bool confidential = true;
    bool code = true;
    bool clientCredentials = false;
    bool consentRequired = false;
    std::int64_t tokenLifetime = 0;
    std::int64_t offlineIdle = 0;
    std::int64_t offlineMax = 0;
    std::string claimsInAccessToken = "default";
  };

  data::Client SaveClient(const std::string& identifier, ClientFlags flags,
                          std::vector<data::Permission> permissions) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = flags.enabled;
    client.IsPublic = !flags.confidential;
    client.AuthorizationCodeEnabled = flags.code;
    client.ClientCredentialsEnabled = flags.clientCredentials;
    client.ConsentRequired = flags.consentRequired;
    client.TokenExpirationInSeconds = flags.tokenLifetime;
    client.RefreshTokenOfflineIdleTimeoutInSeconds = flags.offlineIdle;
    client.RefreshTokenOfflineMaxLifetimeInSeconds = flags.offlineMax;
    client.IncludeOpenIDConnectClaimsInAccessToken = flags.claimsInAccessToken;
    client.DefaultAcrLevel = std::string(data::kAcrLevel1);
    // All confidential clients share kAppSecret, so a test can switch the client id of a request
    // and still send the right secret. Public clients store none.
    if (flags.confidential) {
      client.ClientSecretEncrypted = *security::EncryptText(kAppSecret, settings_.AESEncryptionKey);
    }
    client.Permissions = std::move(permissions);
    Check(db_->SaveClient(client));
    return client;
  }

  // The authentication time equals the start, while the last access is the clock's present time,
  // so an old session does not begin its life already idle.
  data::UserSession SaveSession(const std::string& identifier, TimePoint started) {
    data::UserSession session;
    session.SessionIdentifier = identifier;
    session.Started = started;
    session.LastAccessed = ClockNow();
    session.AuthTime = started;
    session.AuthMethods = "pwd otp";
    session.AcrLevel = std::string(data::kAcrLevel2);
    session.UserId = user_.Id;
    Check(db_->CreateUserSession(session));
    return session;
  }

  void SaveConsent(const data::Client& client, const std::string& scope) {
    data::UserConsent consent;
    consent.UserId = user_.Id;
    consent.ClientId = client.Id;
    consent.Scope = scope;
    consent.GrantedAt = ClockNow();
    Check(db_->SaveUserConsent(consent));
  }

  struct CodeOptions {
    std::string nonce = "nonce-1";
    std::string authMethods = "pwd otp";
    std::string sessionIdentifier = kSessionId;
  };

  // Stores a fresh unused code and returns the text the client would post.
  std::string StoreCode(const data::Client& client, const std::string& scope, CodeOptions options) {
    // The database gets only the hash. The returned text is the sole copy of the code, and a
    // lookup has to hash it again, as LoadCode does.
    const std::string plain = security::GenerateSecureRandomString(128);
    data::Code code;
    code.CodeHash = *security::HashString(plain);
    code.ClientId = client.Id;
    code.CodeChallenge = security::GeneratePKCECodeChallenge(kVerifier);
    code.CodeChallengeMethod = "S256";
    code.Scope = scope;
    code.Nonce = options.nonce;
    code.RedirectURI = kRedirect;
    code.UserId = user_.Id;
    code.ResponseMode = "query";
    code.AuthenticatedAt = ClockNow() - seconds(30);
    code.SessionIdentifier = options.sessionIdentifier;
    code.AcrLevel = std::string(data::kAcrLevel2);
    code.AuthMethods = options.authMethods;
    Check(db_->SaveCode(code));
    return plain;
  }
  // A separate overload serves here because a default argument of CodeOptions{} would need that
  // struct's member initializers before the enclosing class is complete, which compilers reject.
  std::string StoreCode(const data::Client& client, const std::string& scope) {
    return StoreCode(client, scope, CodeOptions{});
  }

  // The code as the code grant's lookup loads it.
  data::Code LoadCode(const std::string& plain) {
    auto code = db_->GetCodeByCodeHash(*security::HashString(plain), false);
    EXPECT_TRUE(code && *code);
    return code && *code ? **code : data::Code{};
  }

  // A request that passes for a fresh code of the client "app"; for other clients the caller
  // replaces the id and, if they are public, clears the secret. Settings points into the fixture,
  // so later changes to settings_ reach inputs that were already built.
  ValidateTokenRequestInput CodeRequest(const std::string& code) {
    ValidateTokenRequestInput input;
    input.GrantType = "authorization_code";
    input.Code = code;
    input.RedirectURI = kRedirect;
    input.CodeVerifier = kVerifier;
    input.ClientId = "app";
    input.ClientSecret = kAppSecret;
    input.Settings = &settings_;
    return input;
  }

  ValidateTokenRequestInput RefreshRequest(const std::string& refreshToken) {
    ValidateTokenRequestInput input;
    input.GrantType = "refresh_token";
    input.RefreshToken = refreshToken;
    input.ClientId = "app";
    input.ClientSecret = kAppSecret;
    input.Settings = &settings_;
    return input;
  }

  // Runs the code grant the way the token endpoint does and returns the response.
  TokenResponse ExchangeCode(const std::string& plain) {
    // Works for codes of "app" only, since CodeRequest names that client. A failure is recorded
    // and yields an empty response, so the caller keeps running with empty tokens.
    auto validated = validator().ValidateTokenRequest(CodeRequest(plain));
    EXPECT_TRUE(validated) << validated.error().Cause.Message();
    if (!validated) {
      return {};
    }
    // The true flag spends the code together with issuing the tokens, so the same code cannot be
    // exchanged a second time.
    auto response =
        issuer().GenerateTokenResponseForAuthCode(settings_, {*validated->CodeEntity, true});
    EXPECT_TRUE(response) << response.error().Message();
    return response ? *response : TokenResponse{};
  }

  // Runs the refresh grant the way the token endpoint does.
  Result<TokenResponse> Refresh(const std::string& refreshToken, const std::string& scope = "") {
    // Hands failures back to the caller instead of recording them, so a test can expect a refusal.
    ValidateTokenRequestInput input = RefreshRequest(refreshToken);
    input.Scope = scope;
    auto validated = validator().ValidateTokenRequest(input);
    if (!validated) {
      return Fail(validated.error().Cause);
    }
    // Consuming comes before issuing: of several requests that validated the same token, one gets
    // past this step, and the others return without new tokens.
    Status consumed = validator().ConsumeRefreshToken(*validated->RefreshToken);
    if (!consumed) {
      return Fail(consumed.error());
    }
    // The last argument points into validated, which therefore has to stay alive until the call
    // returns.
    return issuer().GenerateTokenResponseForRefresh(
        settings_, {*validated->CodeEntity, validated->Scope, *validated->RefreshToken,
                    &*validated->RefreshTokenInfo});
  }

  static inline std::string currentPem_;
  static inline std::string otherPem_;

  // GoogleTest builds a new fixture object per test, so each test starts again at kStart whatever
  // an earlier one did to its clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Now());
  data::Database* db_ = nullptr;
  data::Settings settings_;
  data::KeyPair currentKey_;
  data::Resource authserver_, backend_, other_;
  data::Permission userinfo_, backendRead_, backendWrite_, otherX_;
  data::Client app_, spa_;
  data::User user_;

  // Built once the database exists.
  std::optional<RepositorySigningKeys> keySource_;
  std::optional<TokenParser> parser_;
  std::optional<PermissionChecker> checker_;
  std::optional<TokenValidator> validator_;
  std::optional<TokenIssuer> issuer_;

  // Usable only after SetUp has run to its end; in a skipped test the optionals are still empty.
  const TokenValidator& validator() const { return *validator_; }
  const TokenIssuer& issuer() const { return *issuer_; }
};

}  // namespace quillora::core::testing
