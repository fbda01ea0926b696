/*
 * Runs TokenIssuer against a real database and checks the signed tokens it returns along with the
 * refresh token rows it stores. The usual path is to store a code, load it back, issue a response,
 * then decode each JWT with the current public key. TokenWorld supplies the shared state:
 * database, clock, settings, user and clients. Tests about refreshing go through ExchangeCode and
 * Refresh instead, so that the chain of stored tokens is built as well. Times are compared with
 * kStart, which works because the clock moves only when a test advances it.
 */
#include "core/token/token_issuer.hpp"

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/random_sources.hpp"
#include "token_test_world.hpp"

namespace quillora::core::testing {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The helpers report problems with EXPECT and return a default value, since the ASSERT macros work
// only in functions returning void. After a failed helper a test therefore runs on with empty
// data, and the first reported failure is the one to read.
class TokenIssuerTest : public TokenWorld {
 protected:
  // Issues the code grant's tokens for a freshly stored code.
  TokenResponse Issue(const data::Client& client, const std::string& scope,
                      CodeOptions options = {}) {
    const data::Code code = LoadCode(StoreCode(client, scope, options));
    auto response = issuer().GenerateTokenResponseForAuthCode(settings_, {code});
    EXPECT_TRUE(response) << response.error().Message();
    return response ? *response : TokenResponse{};
  }

  // Checks the signature, the exact header text and the key order on every call, so a test that
  // reads one claim covers these too. Json is the insertion-ordered type here; plain
  // nlohmann::json sorts its keys, and the order check could not fail on it. The header is
  // compared with currentKey_, so the token must have been signed with that key.
  Json Claims(const std::string& token) {
    const DecodedToken decoded = Decode(token, CurrentPublicKey());
    EXPECT_TRUE(decoded.SignatureValid);
    EXPECT_EQ(decoded.HeaderText,
              R"({"alg":"RS256","kid":")" + currentKey_.KeyIdentifier + R"(","typ":"JWT"})");
    // Members in ascending key order.
    const Strings keys = Keys(decoded.Claims);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    return decoded.Claims;
  }

  // Finds the row through the jti claim of the token. The lookup has two layers: the outer one is
  // false on a database error, the inner one when no row matches, so both are tested before the
  // value is read.
  data::RefreshToken StoredRefreshToken(const std::string& token) {
    auto stored = db_->GetRefreshTokenByJti(Claims(token)["jti"].get<std::string>());
    EXPECT_TRUE(stored && *stored);
    return stored && *stored ? **stored : data::RefreshToken{};
  }

  data::Client SaveClientOverrides(const std::string& identifier, ClientFlags flags) {
    flags.clientCredentials = true;
    return SaveClient(identifier, flags, {backendRead_});
  }
};
QUILLORA_DB_TEST_SUITE(TokenIssuerTest);

// The third group must start with the version digit 4 and the fourth with 8, 9, a or b for the
// variant. regex_match covers the whole text, so extra characters or upper-case hex digits fail.
bool IsUuidV4(const std::string& text) {
  static const std::regex kUuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, kUuid);
}

TEST_P(TokenIssuerTest, CodeGrantTokens) {
  const data::Code code = LoadCode(StoreCode(app_, "openid profile"));
  auto issued = issuer().GenerateTokenResponseForAuthCode(settings_, {code});
  ASSERT_TRUE(issued) << issued.error().Message();
  const TokenResponse& response = *issued;
  EXPECT_EQ(response.TokenType, "Bearer");
  EXPECT_EQ(response.ExpiresIn, 300);
  // The code asked only for openid and profile; the issuer adds authserver:userinfo because openid
  // is present. The longer scope is what goes into the response, the access token, the refresh
  // token and the stored row.
  EXPECT_EQ(response.Scope, "openid profile authserver:userinfo");
  EXPECT_EQ(response.RefreshExpiresIn, 7200);

  // Client "default", settings false: no user claims in the access token.
  const Json access = Claims(response.AccessToken);
  // The exact key list is compared, so a claim that is added or leaks in fails the test even if no
  // line below reads it.
  EXPECT_EQ(Keys(access), (Strings{"acr", "amr", "aud", "auth_time", "client_id", "exp", "iat",
                                   "iss", "jti", "nonce", "scope", "sid", "sub", "typ"}));
  EXPECT_EQ(access["client_id"], "app");
  EXPECT_EQ(access["iss"], kIssuer);
  EXPECT_EQ(access["sub"], user_.Subject);
  EXPECT_EQ(access["iat"], kStart);
  EXPECT_EQ(access["auth_time"], kStart - 30);
  EXPECT_EQ(access["acr"], data::kAcrLevel2);
  EXPECT_EQ(access["amr"], Json::array({"pwd", "otp"}));
  EXPECT_EQ(access["sid"], kSessionId);
  EXPECT_EQ(access["aud"], "authserver");
  EXPECT_EQ(access["typ"], "Bearer");
  EXPECT_EQ(access["exp"], kStart + 300);
  EXPECT_EQ(access["scope"], "openid profile authserver:userinfo");
  EXPECT_EQ(access["nonce"], "nonce-1");
  EXPECT_TRUE(IsUuidV4(access["jti"].get<std::string>()));

  // Blank nickname and empty middle name, website and gender are left out.
  const Json id = Claims(response.IdToken);
  EXPECT_EQ(Keys(id),
            (Strings{"acr",     "amr",         "aud",        "auth_time", "birthdate",
                     "exp",     "family_name", "given_name", "iat",       "iss",
                     "jti",     "locale",      "name",       "nonce",     "preferred_username",
                     "profile", "sid",         "sub",        "typ",       "updated_at",
                     "zoneinfo"}));
  EXPECT_EQ(id["aud"], "app");
  EXPECT_EQ(id["typ"], "ID");
  EXPECT_EQ(id["exp"], kStart + 300);
  EXPECT_EQ(id["name"], "Jane Doe");
  EXPECT_EQ(id["preferred_username"], "jdoe");
  EXPECT_EQ(id["profile"], std::string(kBaseUrl) + "/account/profile");
  EXPECT_EQ(id["birthdate"], "1990-04-07");
  EXPECT_EQ(id["zoneinfo"], "Europe/Lisbon");
  EXPECT_EQ(id["updated_at"], kStart);
  EXPECT_EQ(id["amr"], Json::array({"pwd", "otp"}));
  // Each token draws its own jti, so the identifier of one cannot stand for the other.
  EXPECT_NE(id["jti"], access["jti"]);

  const Json refresh = Claims(response.RefreshToken);
  // The refresh token is addressed to the issuer itself, not to the client or a resource, and
  // carries no user details, client_id or nonce.
  EXPECT_EQ(Keys(refresh),
            (Strings{"aud", "exp", "iat", "iss", "jti", "scope", "sid", "sub", "typ"}));
  EXPECT_EQ(refresh["aud"], kIssuer);
  EXPECT_EQ(refresh["typ"], "Refresh");
  EXPECT_EQ(refresh["sid"], kSessionId);
  EXPECT_EQ(refresh["exp"], kStart + 7200);
  EXPECT_EQ(refresh["scope"], response.Scope);

  const data::RefreshToken record = StoredRefreshToken(response.RefreshToken);
  EXPECT_EQ(record.CodeId, code.Id);
  EXPECT_EQ(record.RefreshTokenJti, refresh["jti"]);
  // The first token of a chain names itself as first and has no previous one. Later refreshes keep
  // this first jti, so the whole chain can be found from any of its rows.
  EXPECT_EQ(record.FirstRefreshTokenJti, record.RefreshTokenJti);
  EXPECT_EQ(record.PreviousRefreshTokenJti, "");
  EXPECT_EQ(record.SessionIdentifier, kSessionId);
  EXPECT_EQ(record.RefreshTokenType, "Refresh");
  EXPECT_EQ(record.Scope, response.Scope);
  EXPECT_EQ(record.IssuedAt, Now());
  EXPECT_EQ(record.ExpiresAt, Now(7200));
  // Only offline tokens store a maximum lifetime; a session-bound token is limited by its session
  // instead.
  EXPECT_FALSE(record.MaxLifetime);
  EXPECT_FALSE(record.Revoked);
}

// The amr claim stays an array even with one method, unlike aud, which shrinks to a plain text for
// a single audience. An empty nonce leaves the claim out of the token instead of writing an empty
// text.
TEST_P(TokenIssuerTest, AmrHasOneElementPerMethod) {
  const TokenResponse response = Issue(app_, "openid", {.nonce = "", .authMethods = "pwd"});
  const Json access = Claims(response.AccessToken);
  EXPECT_EQ(access["amr"], Json::array({"pwd"}));
  EXPECT_FALSE(access.contains("nonce"));
  EXPECT_EQ(Claims(response.IdToken)["amr"], Json::array({"pwd"}));
}

TEST_P(TokenIssuerTest, AudienceAndScopeFollowTheScopeOrder) {
  struct Case {
    std::string scope;
    Json aud;
    std::string tokenScope;
    bool idToken;
  };
  // The audience is the part before the colon, listed once in order of first appearance:
  // backend:read backend:write other:x gives backend, other. The word openid counts as authserver
  // at its own place, so openid backend:read puts authserver first although authserver:userinfo is
  // appended last. A scope that already names authserver:userinfo does not get it twice. Without
  // openid there is no id token, but a refresh token is still issued.
  const Case cases[] = {
      {"openid backend:read", Json::array({"authserver", "backend"}),
       "openid backend:read authserver:userinfo", true},
      {"backend:read openid", Json::array({"backend", "authserver"}),
       "backend:read openid authserver:userinfo", true},
      {"backend:read", "backend", "backend:read", false},
      {"backend:read backend:write other:x", Json::array({"backend", "other"}),
       "backend:read backend:write other:x", false},
      {"authserver:userinfo openid", "authserver", "authserver:userinfo openid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    const TokenResponse response = Issue(app_, c.scope);
    EXPECT_EQ(Claims(response.AccessToken)["aud"], c.aud);
    EXPECT_EQ(response.Scope, c.tokenScope);
    EXPECT_EQ(Claims(response.AccessToken)["scope"], c.tokenScope);
    EXPECT_EQ(!response.IdToken.empty(), c.idToken);
    EXPECT_EQ(Claims(response.RefreshToken)["typ"], "Refresh");
    EXPECT_EQ(Claims(response.RefreshToken)["scope"], c.tokenScope);
  }
}

// A bare word such as backend has no colon and is not a known identity scope, so the whole request
// fails instead of dropping that word. An empty scope has no bad element but also yields no
// audience, which is a separate error.
TEST_P(TokenIssuerTest, ScopeWithoutAudienceOrOfBadFormIsAnError) {
  const data::Code bad = LoadCode(StoreCode(app_, "openid backend"));
  auto response = issuer().GenerateTokenResponseForAuthCode(settings_, {bad});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "invalid scope: backend");

  auto empty = issuer().GenerateTokenResponseForClientCred(settings_, app_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "unable to generate an access token without an audience. scope: ''");
}

TEST_P(TokenIssuerTest, OfflineRefreshTokenLifetimes) {
  // Both exp and max are absolute seconds, as in the claims, while RefreshExpiresIn is relative.
  // For the client short that means 1800 in the response and kStart + 1800 in the token.
  struct Case {
    data::Client client;
    std::int64_t exp;
    std::int64_t max;
  };
  const Case cases[] = {
      // Settings: idle one hour, at most thirty days.
      {app_, kStart + 3600, kStart + 30 * 86400},
      // The client's own values; the idle expiry is not capped by the nearer maximum.
      {SaveClientOverrides("short", {.offlineIdle = 1800, .offlineMax = 60}), kStart + 1800,
       kStart + 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.ClientIdentifier);
    const TokenResponse response = Issue(c.client, "openid offline_access");
    EXPECT_EQ(response.RefreshExpiresIn, c.exp - kStart);
    const Json refresh = Claims(response.RefreshToken);
    // There is no sid, and the stored SessionIdentifier is empty, because an offline token is not
    // tied to a session. The maximum lifetime claim takes over the role of the outer limit.
    EXPECT_EQ(Keys(refresh), (Strings{"aud", "exp", "iat", "iss", "jti",
                                      "offline_access_max_lifetime", "scope", "sub", "typ"}));
    EXPECT_EQ(refresh["typ"], "Offline");
    EXPECT_EQ(refresh["exp"], c.exp);
    EXPECT_EQ(refresh["offline_access_max_lifetime"], c.max);

    const data::RefreshToken record = StoredRefreshToken(response.RefreshToken);
    EXPECT_EQ(record.RefreshTokenType, "Offline");
    EXPECT_EQ(record.SessionIdentifier, "");
    EXPECT_EQ(record.ExpiresAt, TimePoint(seconds(c.exp)));
    EXPECT_EQ(record.MaxLifetime, TimePoint(seconds(c.max)));
  }
}

// Refreshes twice, 100 seconds apart, to separate the two limits: the idle expiry restarts with
// each new token, while the maximum is copied from the first one. If it were computed afresh each
// time, a client could extend its access without end.
TEST_P(TokenIssuerTest, OfflineChainKeepsItsFirstMaximumLifetime) {
  const std::string scope = "openid offline_access";
  SaveConsent(app_, scope);
  const TokenResponse first = ExchangeCode(StoreCode(app_, scope));
  clock_->Advance(seconds(100));
  auto second = Refresh(first.RefreshToken);
  ASSERT_TRUE(second) << second.error().Message();
  clock_->Advance(seconds(100));
  auto third = Refresh(second->RefreshToken);
  ASSERT_TRUE(third) << third.error().Message();

  for (const std::string& token : {first.RefreshToken, second->RefreshToken, third->RefreshToken}) {
    EXPECT_EQ(Claims(token)["offline_access_max_lifetime"], kStart + 30 * 86400);
  }
  // The third token is issued 200 seconds after kStart, and the idle hour counts from that moment.
  EXPECT_EQ(Claims(third->RefreshToken)["exp"], kStart + 200 + 3600);
  const data::RefreshToken record = StoredRefreshToken(third->RefreshToken);
  EXPECT_EQ(record.FirstRefreshTokenJti, Claims(first.RefreshToken)["jti"]);
  EXPECT_EQ(record.PreviousRefreshTokenJti, Claims(second->RefreshToken)["jti"]);
  EXPECT_EQ(record.MaxLifetime, Now(30 * 86400));
  // Each refresh revokes the token it used up, so only the newest one in the chain stays valid.
  EXPECT_TRUE(StoredRefreshToken(first.RefreshToken).Revoked);
  EXPECT_TRUE(StoredRefreshToken(second->RefreshToken).Revoked);
  EXPECT_FALSE(record.Revoked);
}

TEST_P(TokenIssuerTest, RefreshTokenEndsWithItsSession) {
  // The session reaches its maximum lifetime in ten minutes; the idle timeout is two hours.
  SaveSession("session-2", Now(600 - settings_.UserSessionMaxLifetimeInSeconds));
  const TokenResponse response = Issue(app_, "openid", {.sessionIdentifier = "session-2"});
  EXPECT_EQ(response.RefreshExpiresIn, 600);
  EXPECT_EQ(Claims(response.RefreshToken)["exp"], kStart + 600);
  EXPECT_EQ(Claims(response.RefreshToken)["sid"], "session-2");

  // A code whose session no longer exists gives an error, since there is no session end to limit
  // the refresh token by.
  const data::Code orphan = LoadCode(StoreCode(app_, "openid", {.sessionIdentifier = "gone"}));
  EXPECT_FALSE(issuer().GenerateTokenResponseForAuthCode(settings_, {orphan}));
}

// The client's 600 seconds replace the 300 from the settings, for the access token and the id
// token alike.
TEST_P(TokenIssuerTest, UserTokenLifetimeComesFromTheClientWhenSet) {
  const data::Client client = SaveClientOverrides("long", {.tokenLifetime = 600});
  const TokenResponse user = Issue(client, "openid backend:read");
  EXPECT_EQ(user.ExpiresIn, 600);
  EXPECT_EQ(Claims(user.AccessToken)["exp"], kStart + 600);
  EXPECT_EQ(Claims(user.IdToken)["exp"], kStart + 600);

  // Client-credentials tokens always take the settings' lifetime.
  auto machine = issuer().GenerateTokenResponseForClientCred(settings_, client, "backend:read");
  ASSERT_TRUE(machine) << machine.error().Message();
  EXPECT_EQ(machine->ExpiresIn, 300);
  EXPECT_EQ(Claims(machine->AccessToken)["exp"], kStart + 300);
}

// No user takes part, so sub is the client's identifier and the claims about a login (acr, amr,
// auth_time, sid, nonce) are missing. The client can ask again with its own credentials, and no id
// or refresh token is issued.
TEST_P(TokenIssuerTest, ClientCredentialsToken) {
  auto response =
      issuer().GenerateTokenResponseForClientCred(settings_, app_, "backend:read other:x");
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->TokenType, "Bearer");
  EXPECT_EQ(response->Scope, "backend:read other:x");
  EXPECT_EQ(response->IdToken, "");
  EXPECT_EQ(response->RefreshToken, "");
  EXPECT_EQ(response->RefreshExpiresIn, 0);
  const Json access = Claims(response->AccessToken);
  EXPECT_EQ(Keys(access),
            (Strings{"aud", "client_id", "exp", "iat", "iss", "jti", "scope", "sub", "typ"}));
  EXPECT_EQ(access["sub"], "app");
  EXPECT_EQ(access["aud"], Json::array({"backend", "other"}));
  EXPECT_EQ(access["typ"], "Bearer");
  EXPECT_EQ(access["scope"], "backend:read other:x");
  EXPECT_EQ(access["iat"], kStart);
}

TEST_P(TokenIssuerTest, OpenIdConnectClaimsFollowTheCodeScope) {
  const TokenResponse response = Issue(app_, "openid email address phone");
  const Json id = Claims(response.IdToken);
  EXPECT_FALSE(id.contains("name"));
  EXPECT_FALSE(id.contains("profile"));
  EXPECT_EQ(id["email"], "jane@example.test");
  EXPECT_EQ(id["email_verified"], true);
  EXPECT_EQ(id["phone_number"], "+351 912 345 678");
  EXPECT_EQ(id["phone_number_verified"], false);
  // Members of an ordered_json object are compared in sequence, so this also fixes their ascending
  // order. Inside the raw string \r\n is a JSON escape, which the parser turns into a real line
  // break.
  EXPECT_EQ(id["address"], Json::parse(R"({"country":"Portugal","formatted":"Lisboa\r\nPortugal",)"
                                       R"("locality":"Lisboa"})"));

  // Narrowed to openid, the id token still carries what the code granted.
  SaveConsent(app_, "openid email");
  const TokenResponse granted = ExchangeCode(StoreCode(app_, "openid email"));
  auto narrowed = Refresh(granted.RefreshToken, "openid");
  ASSERT_TRUE(narrowed) << narrowed.error().Message();
  // Narrowing removes email, but authserver:userinfo is still added because openid remains. The
  // new refresh token carries the narrowed scope as well.
  EXPECT_EQ(narrowed->Scope, "openid authserver:userinfo");
  EXPECT_EQ(Claims(narrowed->IdToken)["email"], "jane@example.test");
  EXPECT_EQ(Claims(narrowed->IdToken)["email_verified"], true);
  EXPECT_EQ(Claims(narrowed->RefreshToken)["scope"], "openid authserver:userinfo");
}

TEST_P(TokenIssuerTest, OpenIdConnectClaimsInAccessTokens) {
  struct Case {
    std::string client;
    std::string setting;
    bool global;
    bool included;
  };
  // The client's on or off beats the global setting in both directions; default hands the choice
  // to the global setting. Of the four cases the first two vary only the global value, the last
  // two set it against the client's.
  const Case cases[] = {
      {"c-default-off", "default", false, false},
      {"c-default-on", "default", true, true},
      {"c-on", "on", false, true},
      {"c-off", "off", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // The settings are passed to the issuer with each call, so the change takes effect at the next
    // Issue.
    settings_.IncludeOpenIDConnectClaimsInAccessToken = c.global;
    const data::Client client = SaveClientOverrides(c.client, {.claimsInAccessToken = c.setting});
    const TokenResponse response = Issue(client, "openid profile email");
    const Json access = Claims(response.AccessToken);
    EXPECT_EQ(access.contains("name"), c.included);
    EXPECT_EQ(access.contains("email_verified"), c.included);
  }
  // Without openid in the token's scope no user claims go in.
  settings_.IncludeOpenIDConnectClaimsInAccessToken = true;
  const data::Client on = SaveClientOverrides("c-on-2", {.claimsInAccessToken = "on"});
  EXPECT_FALSE(Claims(Issue(on, "profile backend:read").AccessToken).contains("name"));
}

// Groups and attributes carry separate flags for each token, and the data is laid out so that the
// access token and the id token must come out different.
TEST_P(TokenIssuerTest, GroupsAndAttributesByTokenFlags) {
  const auto attribute = [](const std::string& key, const std::string& value, bool access,
                            bool id) {
    return std::tuple{key, value, access, id};
  };
  for (const auto& [key, value, access, id] :
       {attribute("dept", "user", true, true), attribute("color", "blue", true, false)}) {
    data::UserAttribute a;
    a.Key = key;
    a.Value = value;
    a.IncludeInAccessToken = access;
    a.IncludeInIdToken = id;
    a.UserId = user_.Id;
    Check(db_->SaveUserAttribute(a));
  }
  struct GroupSpec {
    std::string identifier;
    bool access;
    bool id;
    std::string dept;
    bool deptAccess;
    bool deptId;
  };
  // A group's own flags and those of its attribute are independent. The group staff is hidden from
  // the id token while its dept is shown there, and admins is the other way round.
  for (const GroupSpec& spec : {GroupSpec{"staff", true, false, "staff", true, true},
                                GroupSpec{"admins", true, true, "admins", true, false}}) {
    data::Group group;
    group.GroupIdentifier = spec.identifier;
    group.IncludeInAccessToken = spec.access;
    group.IncludeInIdToken = spec.id;
    // The group must be saved before the next steps, because the membership and the attribute
    // refer to its stored row through group.Id.
    Check(db_->SaveGroup(group));
    Check(db_->AddUserToGroup(user_, group));
    data::GroupAttribute a;
    a.Key = "dept";
    a.Value = spec.dept;
    a.IncludeInAccessToken = spec.deptAccess;
    a.IncludeInIdToken = spec.deptId;
    a.GroupId = group.Id;
    Check(db_->SaveGroupAttribute(a));
  }

  const TokenResponse response = Issue(app_, "openid groups attributes");
  const Json access = Claims(response.AccessToken);
  EXPECT_EQ(access["groups"], Json::array({"staff", "admins"}));
  // The later group's value wins, and groups win over the user's own attributes.
  EXPECT_EQ(access["attributes"], Json::parse(R"({"color":"blue","dept":"admins"})"));
  const Json id = Claims(response.IdToken);
  EXPECT_EQ(id["groups"], Json::array({"admins"}));
  // Only attributes flagged for the id token compete here. The user's own dept is replaced by the
  // one from staff; the value from admins and the color are flagged for the access token alone.
  EXPECT_EQ(id["attributes"], Json::parse(R"({"dept":"staff"})"));

  // The same user still has groups and attributes, but without the two scopes neither claim
  // appears.
  const TokenResponse plain = Issue(app_, "openid");
  EXPECT_FALSE(Claims(plain.AccessToken).contains("groups"));
  EXPECT_FALSE(Claims(plain.IdToken).contains("attributes"));
}

TEST_P(TokenIssuerTest, SignsWithTheCurrentKeyAfterARotation) {
  EXPECT_EQ(Decode(Issue(app_, "openid").AccessToken, CurrentPublicKey()).Header["kid"],
            "key-current");
  RotateKeys();
  const TokenResponse response = Issue(app_, "openid");
  const DecodedToken decoded = Decode(response.AccessToken, CurrentPublicKey());
  EXPECT_TRUE(decoded.SignatureValid);
  EXPECT_EQ(decoded.Header["kid"], "key-rotated");

  // With the current key pair gone, issuing must fail. An issuer that went on using a key it had
  // parsed earlier would still return a token here.
  Check(db_->DeleteKeyPair(currentKey_.Id));
  EXPECT_FALSE(issuer().GenerateTokenResponseForClientCred(settings_, app_, "backend:read"));
}

TEST_P(TokenIssuerTest, TokenIdentifiersComeFromTheInjectedSource) {
  const quillora::testing::CountingRandom counting;
  // This local issuer hides the fixture's issuer() for the rest of the test, so the tokens below
  // come from the counting source.
  const TokenIssuer issuer(*db_, *clock_, counting, kBaseUrl);
  const data::Code code = LoadCode(StoreCode(app_, "openid"));
  auto response = issuer.GenerateTokenResponseForAuthCode(settings_, {code});
  ASSERT_TRUE(response) << response.error().Message();
  // The source fills each request with one repeated byte that goes up by one per request. With
  // sixteen bytes of 01, the version bits turn the seventh byte into 41 and the variant bits turn
  // the ninth into 81. The values also fix the order of the draws: access, id, refresh. One more
  // draw in between would shift them.
  EXPECT_EQ(Claims(response->AccessToken)["jti"], "01010101-0101-4101-8101-010101010101");
  EXPECT_EQ(Claims(response->IdToken)["jti"], "02020202-0202-4202-8202-020202020202");
  EXPECT_EQ(Claims(response->RefreshToken)["jti"], "03030303-0303-4303-8303-030303030303");

  // A source that reports failure must stop the issuing; going on would give a token with an
  // identifier that is not random.
  const quillora::testing::FunctionRandom failing([](void*, std::size_t) { return false; });
  const TokenIssuer broken(*db_, *clock_, failing, kBaseUrl);
  EXPECT_FALSE(broken.GenerateTokenResponseForClientCred(settings_, app_, "backend:read"));
}

TEST_P(TokenIssuerTest, ConcurrentIssuanceSharesTheParsedKey) {
  // The vector gets its full size before the threads start, since each thread holds a reference to
  // its own element and growing the vector would break it. No two threads write to the same
  // element, so the results need no lock.
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (std::string& token : tokens) {
    threads.emplace_back([&] {
      auto response = issuer().GenerateTokenResponseForClientCred(settings_, app_, "other:x");
      // An error message is stored in place of the token, so it fails the signature check below
      // and shows up in the output.
      token = response ? response->AccessToken : response.error().Message();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& token : tokens) {
    EXPECT_TRUE(Decode(token, CurrentPublicKey()).SignatureValid) << token;
  }
}

}  // namespace
}  // namespace quillora::core::testing
