// A server over a SQLite database holding what a first start writes (settings, a signing key, the
// system resource, client and users), with helpers to build browser sessions and mint tokens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/token/token_issuer.hpp"
#include "core/token/token_response.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"
#include "session/store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_senders.hpp"
#include "support/signing_keys.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {

// Starts a test server over a database, session store and clock that the test also holds, so a
// test can write rows or move time directly and see the effect over HTTP. SetUp stores settings,
// the signing key and permissions, builds the session store and the server, and then saves the
// system client and two users. The Save helpers write through db_ and return the entity. Mint goes
// through SaveCode and the token issuer, and BrowserSession turns values into a cookie that
// GetWith sends. The two key functions generate a key on first use and return the same one for the
// rest of the process.
inline const security::RsaKey& CurrentKey() {
  static const security::RsaKey key = *security::GeneratePrivateKey(2048);
  return key;
}
// SetUp never stores this key, so a token signed with it has a well-formed signature that the
// stored key cannot verify.
inline const security::RsaKey& ForeignKey() {
  static const security::RsaKey key = *security::GeneratePrivateKey(2048);
  return key;
}

// The value inside the "quillora" Set-Cookie header of a response; "" when there is none.
inline std::string SessionCookieOf(const HttpResponse& res) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // a cookie that merely contains the name later on is passed over.
  for (const std::string& v : res.HeaderValues("Set-Cookie")) {
    if (v.rfind("quillora=", 0) == 0) {
      // The prefix is 9 characters long: in "quillora=abc; Path=/" the ';' is at 12, so 12 - 9 = 3
      // characters, "abc", are taken. Without a ';' the count stays huge and substr takes the rest
      // of the string.
      return v.substr(9, v.find(';') - 9);
    }
  }
  return {};
}

// The clock, database and senders exist as soon as the fixture is constructed; the store, server,
// client and users exist only after SetUp. A derived fixture that overrides SetUp must call this
// one before it uses them.
class ConsoleFixture : public ::testing::Test {
 protected:
  // A fixed start time lets tests compare rendered dates, such as "01 May 2024", as plain text.
  static constexpr std::int64_t kNow = 1714564800;  // 2024-05-01 12:00:00 UTC
  static constexpr const char* kIssuer = "https://issuer.example.test";
  // A scope is the resource identifier and the permission identifier joined by a colon, so both
  // constants must stay in step with the rows SetUp saves.
  static constexpr const char* kManageAccount = "authserver:manage-account";
  static constexpr const char* kAdminWebsite = "authserver:admin-website";

  void SetUp() override {
    // The database, the session store and the server share this one clock, so a single Advance
    // moves time for them together.
    db_->SetClock(clock_);
    settings_.AppName = "Quillora";
    settings_.Issuer = kIssuer;
    settings_.UITheme = "light";
    // Tests count on these lifetimes: advancing 301 seconds outlasts a token, and a user session
    // started three hours ago is past the 7200 second maximum.
    settings_.TokenExpirationInSeconds = 300;
    settings_.RefreshTokenOfflineIdleTimeoutInSeconds = 3600;
    settings_.RefreshTokenOfflineMaxLifetimeInSeconds = 7200;
    settings_.UserSessionIdleTimeoutInSeconds = 3600;
    settings_.UserSessionMaxLifetimeInSeconds = 7200;
    settings_.SessionAuthenticationKey = TestSessionKeys().authenticationKey;
    settings_.SessionEncryptionKey = TestSessionKeys().encryptionKey;
    // Thirty-two bytes is the length of an AES-256 key. SaveClient encrypts client secrets with
    // it, so it must be set before the first client is saved.
    settings_.AESEncryptionKey = std::string(32, 'c');
    // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body, so no test
    // runs on half-built data.
    ASSERT_TRUE(db_->SaveSettings(settings_));

    StoreSigningKey(*db_, CurrentKey(), "key-current", "current");

    data::Resource resource;
    resource.ResourceIdentifier = "authserver";
    ASSERT_TRUE(db_->SaveResource(resource));
    // Tests pick permissions by position, so this order is fixed: 0 is userinfo, 1 is
    // manage-account, 2 is admin-website. A new one belongs at the end.
    for (const char* id : {"userinfo", "manage-account", "admin-website"}) {
      data::Permission p;
      p.PermissionIdentifier = id;
      p.ResourceId = resource.Id;
      ASSERT_TRUE(db_->SavePermission(p));
      permissions_.push_back(p);
    }

    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    // The fixture keeps a pointer to the store the server uses. That is how BrowserSession can
    // plant a session and SessionValues can read what the server saved.
    store_ = std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_));

    TestServer::Options options;
    options.database = db_;
    options.sessionStore = store_;
    options.webOrigins = server::RepositoryWebOrigins(db_);
    options.clock = clock_;
    options.random = random_;
    options.settings = {kIssuer, settings_.SessionAuthenticationKey};
    options.emailSender = emailSender_;
    options.smsSender = smsSender_;
    // The options are moved from here and must not be read afterwards; the fixture's own shared
    // pointers still refer to the same objects.
    server_ = std::make_unique<TestServer>(std::move(options));

    // The callback address depends on the port, known only now.
    systemClient_ =
        SaveClient("system-website", std::string(60, 's'), {server_->Url("/auth/callback")});
    // ann_ may manage her account but lacks the admin permission, while root_ holds both. The
    // scope tests rest on this difference.
    ann_ = SaveUser("ann", {permissions_[1]});
    root_ = SaveUser("root", {permissions_[1], permissions_[2]});
  }

  // Returns the entity after saving, and tests use its Id to build paths and link rows. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  data::Client SaveClient(const std::string& identifier, const std::string& secret,
                          const std::vector<std::string>& redirectURIs) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.ClientSecretEncrypted = *security::EncryptText(secret, settings_.AESEncryptionKey);
    client.Enabled = true;
    client.AuthorizationCodeEnabled = true;
    client.DefaultAcrLevel = "urn:quillora:pwd:otp_ifpossible";
    for (const std::string& uri : redirectURIs) {
      data::RedirectURI r;
      r.URI = uri;
      client.RedirectURIs.push_back(r);
    }
    EXPECT_TRUE(db_->SaveClient(client));
    return client;
  }

  data::User SaveUser(const std::string& name, std::vector<data::Permission> permissions) {
    data::User user;
    user.Enabled = true;
    // The subject is derived from the name, so root_ appears as "subject-root" in tokens.
    user.Subject = "subject-" + name;
    user.Username = name;
    user.Email = name + "@example.test";
    user.PasswordHash = "hash";
    user.Permissions = std::move(permissions);
    EXPECT_TRUE(db_->SaveUser(user));
    return user;
  }

  // A user session of `user` used by the given clients.
  data::UserSession SaveUserSession(const std::string& identifier, const data::User& user,
                                    const std::vector<data::Client>& clients) {
    data::UserSession us;
    us.SessionIdentifier = identifier;
    us.UserId = user.Id;
    // Times come from the shared clock, so a test makes an old session by setting the clock back
    // before this call and forward again after it.
    us.Started = us.LastAccessed = us.AuthTime = clock_->Now();
    us.AcrLevel = "urn:quillora:pwd";
    us.AuthMethods = "pwd";
    for (const data::Client& c : clients) {
      data::UserSessionClient entry;
      entry.ClientId = c.Id;
      entry.Started = entry.LastAccessed = clock_->Now();
      us.Clients.push_back(entry);
    }
    EXPECT_TRUE(db_->CreateUserSession(us));
    return us;
  }

  // A stored, unused authorization code; returns the plain code.
  std::string SaveCode(const data::Client& client, const data::User& user, const std::string& scope,
                       const std::string& acr, const std::string& redirectURI,
                       const std::string& codeVerifier, const std::string& nonceHash,
                       const std::string& sid = "sid-1") {
    // Refresh tokens are tied to a live user session.
    if (auto found = db_->GetUserSessionBySessionIdentifier(sid); found && !*found) {
      // Saved only if the identifier is still unknown. Later calls with the same sid reuse the
      // existing session, even when they pass another user or client.
      SaveUserSession(sid, user, {client});
    }
    const std::string plain = security::GenerateSecureRandomString(128);
    data::Code code;
    // Only the hash is stored, so the returned plain code is the sole way to redeem the row or
    // look it up again.
    code.CodeHash = *security::HashString(plain);
    code.ClientId = client.Id;
    code.UserId = user.Id;
    // The challenge is computed from the verifier, so whoever redeems the code must present the
    // same verifier.
    code.CodeChallenge = security::GeneratePKCECodeChallenge(codeVerifier);
    code.CodeChallengeMethod = "S256";
    code.Scope = scope;
    code.State = "state";
    // Stored as given: the caller hashes the nonce first, or passes "" for none.
    code.Nonce = nonceHash;
    code.RedirectURI = redirectURI;
    code.ResponseMode = "form_post";
    code.AuthenticatedAt = clock_->Now();
    code.SessionIdentifier = sid;
    code.AcrLevel = acr;
    code.AuthMethods = "pwd";
    EXPECT_TRUE(db_->SaveCode(code));
    return plain;
  }

  // Tokens as the token issuer mints them over the stored key.
  core::TokenResponse Mint(const data::User& user, const std::string& scope,
                           const std::string& acr = "urn:quillora:pwd:otp_ifpossible",
                           const std::string& sid = "sid-1", const data::Client* client = nullptr) {
    const std::string plain = SaveCode(client ? *client : systemClient_, user, scope, acr,
                                       "https://unused.example.test", "verifier", "", sid);
    // The false asks for a code that has not been used, which holds for the one just saved.
    auto code = db_->GetCodeByCodeHash(*security::HashString(plain), false);
    EXPECT_TRUE(code && *code);
    // The issuer takes the server's base address, so Mint works only once SetUp has built the
    // server.
    core::TokenIssuer issuer(*db_, *clock_, security::SystemRandomSource(), server_->Url(""));
    auto response = issuer.GenerateTokenResponseForAuthCode(settings_, {**code});
    EXPECT_TRUE(response) << response.error().Message();
    return *response;
  }

  // A stored browser session holding these values; returns its cookie value.
  std::string BrowserSession(session::Values values) {
    // Passing no cookie starts a new session, so each call gives a browser of its own.
    session::Session s = store_->New(std::nullopt).session;
    s.values = std::move(values);
    auto cookie = store_->Save(s);
    EXPECT_TRUE(cookie) << cookie.error().Message();
    // An empty result stands for a failed save, and GetWith then sends no Cookie header.
    return cookie ? cookie->value : "";
  }

  // Reads through the store, so it shows the session as the server last saved it under this
  // cookie. The three time stamps are removed to leave only values set by the sign-in code or a
  // test.
  session::Values SessionValues(const std::string& cookie) {
    session::Values values = store_->New(cookie).session.values;
    values.erase("created_on");
    values.erase("modified_on");
    values.erase("expires_on");
    return values;
  }

  HttpResponse GetWith(const std::string& path, const std::string& cookie,
                       HeaderList headers = {}) {
    if (!cookie.empty()) {
      headers.emplace_back("Cookie", "quillora=" + cookie);
    }
    return Get(server_->Url(path), headers);
  }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(kNow)));
  std::shared_ptr<data::Database> db_ = OpenTestDatabase();
  // The server's random source; none: the operating system's. Set before SetUp.
  std::shared_ptr<const Random> random_;

  // Outbound messages are recorded, never sent.
  std::shared_ptr<RecordingEmailSender> emailSender_ = std::make_shared<RecordingEmailSender>();
  std::shared_ptr<RecordingSMSSender> smsSender_ = std::make_shared<RecordingSMSSender>();
  data::Settings settings_;
  std::vector<data::Permission> permissions_;
  std::shared_ptr<session::DatabaseSessionStore> store_;
  // Declared after the clock, database and store, so it is destroyed before the fixture lets go of
  // them.
  std::unique_ptr<TestServer> server_;
  data::Client systemClient_;
  data::User ann_;
  data::User root_;
};

}  // namespace quillora::testing
