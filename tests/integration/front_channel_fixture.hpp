// A server with a settings row and an HTTP session store, and the records an authorization in
// progress needs, for tests of the sign-in steps over HTTP with the Browser of auth_flow_fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/client_response.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"
#include "session/store.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {

// The value of attribute `attr` of the first element whose text contains `marker`, HTML
// character references for & < > " ' undone; "" when there is none.
inline std::string AttributeAfter(const std::string& html, std::string_view marker,
                                  std::string_view attr) {
  // Given <input name="code" value="a&amp;b">, the marker name="code" and the attribute value,
  // this returns "a&b". The tag is cut from the nearest "<" at or before the marker to the next
  // ">".
  const auto at = html.find(marker);
  if (at == std::string::npos) {
    return "";
  }
  const auto tagStart = html.rfind('<', at);
  const auto tagEnd = html.find('>', at);
  const std::string tag = html.substr(tagStart, tagEnd - tagStart);
  // The leading space keeps "value" from matching inside a longer name such as "data-value".
  const std::string key = " " + std::string(attr) + "=\"";
  const auto v = tag.find(key);
  if (v == std::string::npos) {
    return "";
  }
  std::string value = tag.substr(v + key.size(), tag.find('"', v + key.size()) - v - key.size());
  std::string out;
  // A single pass, so "&amp;lt;" becomes "&lt;" and is not decoded twice. Unknown references, or
  // an ampersand with no semicolon after it, are copied as they stand.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '&') {
      const auto semi = value.find(';', i);
      const std::string ref = value.substr(i, semi - i + 1);
      const std::map<std::string, char> refs = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                                                {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
      if (auto it = refs.find(ref); it != refs.end()) {
        out += it->second;
        // The loop's own increment then steps past the semicolon.
        i = semi;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// The parameters a redirect hands the client: the query of Location, or its fragment.
inline std::map<std::string, std::string> RedirectParams(const HttpResponse& res,
                                                         bool fragment = false) {
  const std::string location = res.Header("Location");
  const auto hash = location.find('#');
  std::string part;
  if (fragment) {
    part = hash == std::string::npos ? "" : location.substr(hash + 1);
  } else {
    const auto q = location.find('?');
    part = q == std::string::npos ? "" : location.substr(q + 1, hash - q - 1);
  }
  std::map<std::string, std::string> out;
  for (auto& [name, value] : core::ParseQuery(part)) {
    // If a name occurs twice, emplace keeps the first value.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// Each test gets a database, session store and server of its own, built in the constructor. Tests
// then add the records they need and use BeginAuthorization to start in the middle of a sign-in.
class FrontChannelTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kRedirectURI = "https://app.example/callback";

  FrontChannelTest() {
    // Database, session store and server share this one clock, so moving it in a test moves the
    // time for all of them together.
    db_->SetClock(clock_);
    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    store_ = std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_));
    TestServer::Options options;
    options.database = db_;
    options.sessionStore = store_;
    options.clock = clock_;
    options.config = {{"Auditing.ConsoleLog.Enabled", "true"}};
    server_ = std::make_unique<TestServer>(std::move(options));
    // The settings row alone: the full first-run seed spends seconds on RSA keys these steps
    // never use.
    data::Settings settings;
    settings.AppName = "Quillora Test";
    settings.Issuer = "http://127.0.0.1";
    settings.UITheme = "light";
    settings.UserSessionIdleTimeoutInSeconds = 7200;
    settings.UserSessionMaxLifetimeInSeconds = 86400;
    // The same key pair the store above was given, so the settings row and the sessions agree.
    settings.SessionAuthenticationKey = TestSessionKeys().authenticationKey;
    settings.SessionEncryptionKey = TestSessionKeys().encryptionKey;
    settings.AESEncryptionKey = std::string(32, 'c');
    EXPECT_TRUE(db_->SaveSettings(settings));
  }

  // Stores no password, so tests reach the later steps through CompletedContext or a prepared
  // session. One-time passwords are enabled only if a secret is given.
  data::User AddUser(const std::string& email, std::optional<std::string> otpSecret = {}) {
    data::User user;
    user.Enabled = true;
    user.Subject = "subject-" + email;
    user.Email = email;
    user.EmailVerified = true;
    if (otpSecret) {
      user.OTPEnabled = true;
      user.OTPSecret = *otpSecret;
    }
    EXPECT_TRUE(db_->SaveUser(user));
    return user;
  }

  data::Client AddClient(const std::string& identifier, bool consentRequired,
                         std::string_view defaultAcrLevel = data::kAcrLevel2) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Description = "The " + identifier + " app";
    client.Enabled = true;
    client.ConsentRequired = consentRequired;
    client.AuthorizationCodeEnabled = true;
    client.DefaultAcrLevel = std::string(defaultAcrLevel);
    // The client is saved first because the redirect URI needs the Id that saving gives it.
    EXPECT_TRUE(db_->SaveClient(client));
    data::RedirectURI uri;
    uri.URI = std::string(kRedirectURI);
    uri.ClientId = client.Id;
    EXPECT_TRUE(db_->SaveRedirectURI(uri));
    return client;
  }

  // "<resource>:<permission>", creating the resource when it is new.
  data::Permission AddPermission(const std::string& resourceIdentifier,
                                 const std::string& permissionIdentifier) {
    // Permissions of the same resource must share one row, so an existing resource is reused. A
    // failed lookup is recorded as a test failure and then treated like a missing resource.
    auto existing = db_->GetResourceByResourceIdentifier(resourceIdentifier);
    EXPECT_TRUE(existing);
    data::Resource resource;
    if (existing && *existing) {
      resource = **existing;
    } else {
      resource.ResourceIdentifier = resourceIdentifier;
      EXPECT_TRUE(db_->SaveResource(resource));
    }
    data::Permission permission;
    permission.PermissionIdentifier = permissionIdentifier;
    permission.ResourceId = resource.Id;
    EXPECT_TRUE(db_->SavePermission(permission));
    return permission;
  }

  // A context as the authorize endpoint leaves it.
  core::AuthContext Context(const data::Client& client, std::string_view scope,
                            std::string_view responseMode = "", std::string_view state = "st-1") {
    // Holds the request alone: no user, authentication time or completed flag is set, since the
    // sign-in steps have yet to supply them.
    core::AuthContext context;
    context.ClientId = client.ClientIdentifier;
    context.RedirectURI = std::string(kRedirectURI);
    context.ResponseType = "code";
    context.CodeChallengeMethod = "S256";
    context.CodeChallenge = "0Ku4rR8EgR1w3HyHLBCxVLtPsAAks5HOlpmTEt0XhVA";
    context.ResponseMode = std::string(responseMode);
    context.SetScope(scope);
    context.State = std::string(state);
    context.Nonce = "n-1";
    context.UserAgent = "Mozilla/5.0";
    context.IpAddress = "127.0.0.1";
    return context;
  }

  // A context whose sign-in has finished, as the password or one-time-password step leaves it.
  core::AuthContext CompletedContext(const data::Client& client, const data::User& user,
                                     std::string_view scope, std::string_view responseMode = "",
                                     std::string_view state = "st-1") {
    core::AuthContext context = Context(client, scope, responseMode, state);
    context.UserId = user.Id;
    // Level 1 by password only, whereas AddClient defaults to level 2. A test where the two should
    // agree passes the level to AddClient.
    context.AcrLevel = std::string(data::kAcrLevel1);
    context.AuthMethods = "pwd";
    // Taken from the shared clock, so the sign-in counts as having just happened until a test
    // moves the time.
    context.AuthTime = clock_->Now();
    context.AuthCompleted = true;
    return context;
  }

  // Puts the context (and any other values) into a new HTTP session of the browser.
  void BeginAuthorization(Browser& browser, const core::AuthContext& context,
                          session::Values more = {}) {
    session::Session s = store_->New(std::nullopt).session;
    // This replaces the whole map, so the context has to be written after it; it also wins over an
    // entry of the same key in the extra values.
    s.values = std::move(more);
    s.values[std::string(core::kAuthContextSessionKey)] = core::EncodeAuthContext(context);
    // Saving yields the cookie that identifies the session. Once the browser has it, its next
    // request continues this authorization.
    auto cookie = store_->Save(s);
    ASSERT_TRUE(cookie) << cookie.error().Message();
    browser.SetCookie(cookie->name, cookie->value);
  }

  // The unused stored code for the plain code text.
  std::optional<data::Code> StoredCode(const std::string& code) {
    // Codes are looked up by hash, so the plain text from the redirect must be hashed first. The
    // false argument asks for an unused code, so a redeemed one is not found.
    auto hash = security::HashString(code);
    EXPECT_TRUE(hash);
    auto stored = db_->GetCodeByCodeHash(*hash, false);
    EXPECT_TRUE(stored);
    // A failed lookup and a missing code both return nothing, but the failed one has already been
    // recorded as a test failure.
    return stored ? *stored : std::nullopt;
  }

  std::optional<data::UserConsent> StoredConsent(const data::User& user,
                                                 const data::Client& client) {
    auto consent = db_->GetConsentByUserIdAndClientId(user.Id, client.Id);
    EXPECT_TRUE(consent);
    return consent ? *consent : std::nullopt;
  }

  // These initialisers run before the constructor's body, which is why clock and database can be
  // used there although they are declared last. The start time is fixed to keep results
  // repeatable.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1700000000)));
  std::shared_ptr<data::Database> db_ = OpenTestDatabase();
  std::shared_ptr<session::DatabaseSessionStore> store_;
  // Members are destroyed in reverse order, so the server goes first, while the store and database
  // it was given still exist.
  std::unique_ptr<TestServer> server_;
};

}  // namespace quillora::testing
