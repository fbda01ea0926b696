// POST /auth/revoke and POST /auth/introspect through the real server: their client
// authentication, what revocation does to /userinfo, the token endpoint and introspection, the
// introspection members of each token kind, and the revocation that a replayed code causes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/admin/signing_key_admin.hpp"
#include "integration/token_fixture.hpp"
#include "support/log_capture.hpp"

namespace quillora::testing {
namespace {

// The trailing newline is part of the answer. Raw bodies are compared with this constant directly,
// while an answer that went through Json::parse has lost the newline, so those checks append "\n"
// to dump() first.
constexpr const char* kInactive = "{\"active\":false}\n";

class TokenRevocationTest : public TokenEndpointTest {
 protected:
  // The tokens of a fresh code exchange by "app".
  Json AppTokens(const std::string& scope = "openid backend:read") {
    // Each call issues a new code and redeems it, so two calls give two separate grants. Tests
    // rely on this when they need a token that an earlier revocation must not have touched.
    return ExpectTokens(PostToken(CodeForm(IssueCode(app_, scope))));
  }

  static Form AppForm(const std::string& token) {
    return {{"token", token}, {"client_id", "app"}, {"client_secret", kSecret}};
  }

  HttpResponse Revoke(const Form& form, const std::string& authorization = "") {
    return PostForm("/auth/revoke", form, authorization);
  }

  HttpResponse Introspect(const Form& form, const std::string& authorization = "") {
    return PostForm("/auth/introspect", form, authorization);
  }

  // An introspection answer with the headers every answer carries.
  Json Introspected(const std::string& token, const Form& credentials = {}) {
    // Empty credentials stand for "app" with its secret. Otherwise the given form names the
    // calling client, and the token is set on the next line either way, so credentials need not
    // contain one.
    Form form = credentials.empty() ? AppForm(token) : credentials;
    form["token"] = token;
    const HttpResponse res = Introspect(form);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    // A status other than 200 has already been recorded as a failure above. Its body is not
    // parsed, because Json::parse throws on text that is not JSON.
    return res.status == 200 ? Json::parse(res.body) : Json::object();
  }

  HttpResponse UserInfo(const std::string& accessToken) {
    return Get(server_->Url("/userinfo"), {{"Authorization", "Bearer " + accessToken}});
  }
};

TEST_F(TokenRevocationTest, ClientAuthenticationRefusals) {
  // All rows share this one live token, so a single /userinfo call at the end can show that no
  // refused request touched it.
  const std::string token = AppTokens()["access_token"];
  struct Row {
    const char* name;
    const char* path;
    Form form;
    std::string authorization;
    int status;
    std::string error;
    std::string description;
  };
  const std::string kFailed = "Client authentication failed.";
  // The status depends on where the credentials came from: the same wrong secret gives 400 from
  // the form and 401 from the Basic header. The two rows without a token carry valid credentials,
  // so the missing token is the one thing left to refuse.
  const std::vector<Row> rows = {
      {"no client",
       "/auth/revoke",
       {{"token", token}},
       "",
       400,
       "invalid_request",
       "Missing required client_id parameter."},
      {"unknown client",
       "/auth/introspect",
       {{"token", token}, {"client_id", "nobody"}},
       "",
       400,
       "invalid_request",
       "Client does not exist."},
      {"confidential client without secret",
       "/auth/revoke",
       {{"token", token}, {"client_id", "app"}},
       "",
       400,
       "invalid_request",
       kConfidentialText},
      {"wrong secret in the form",
       "/auth/revoke",
       {{"token", token}, {"client_id", "app"}, {"client_secret", "wrong"}},
       "",
       400,
       "invalid_client",
       kFailed},
      {"wrong secret in the header",
       "/auth/introspect",
       {{"token", token}},
       Basic("app", "wrong"),
       401,
       "invalid_client",
       kFailed},
      {"secret in both places", "/auth/revoke", AppForm(token), Basic("app", kSecret), 400,
       "invalid_request", kBothPlacesText},
      {"a public client cannot introspect",
       "/auth/introspect",
       {{"token", token}, {"client_id", "spa"}},
       "",
       400,
       "invalid_client",
       "Only a confidential client can introspect tokens. A public client cannot authenticate."},
      {"no token to revoke",
       "/auth/revoke",
       {{"client_id", "app"}, {"client_secret", kSecret}},
       "",
       400,
       "invalid_request",
       "Missing required token parameter."},
      {"no token to introspect",
       "/auth/introspect",
       {},
       Basic("app", kSecret),
       400,
       "invalid_request",
       "Missing required token parameter."},
  };
  for (const Row& row : rows) {
    const HttpResponse res = PostForm(row.path, row.form, row.authorization);
    EXPECT_EQ(res.status, row.status) << row.name;
    EXPECT_EQ(res.body, ErrorBody(row.error, row.description)) << row.name;
    // The challenge belongs to 401 alone. For every 400 row the header is expected to be empty,
    // also for the row that sends a correct Basic header next to a form secret.
    EXPECT_EQ(res.Header("WWW-Authenticate"), row.status == 401 ? "Basic realm=\"quillora\"" : "")
        << row.name;
  }
  // None of them revoked anything.
  EXPECT_EQ(UserInfo(token).status, 200);
}

TEST_F(TokenRevocationTest, IntrospectionMembersOfEachTokenKind) {
  const Json tokens = AppTokens("openid backend:read");
  const Json access = Introspected(tokens["access_token"]);
  // The jti is not known beforehand, so it is read from the token itself and inserted into the
  // expected answer.
  const Json accessClaims = Decode(tokens["access_token"]).claims;
  // Comparing the whole dump makes an additional member fail as well as a missing or wrong one.
  // The scope holds authserver:userinfo although only "openid backend:read" was requested, and so
  // aud is an array of two: authserver and backend.
  EXPECT_EQ(access.dump(),
            Json::parse(R"({"active":true,"scope":"openid backend:read authserver:userinfo",)"
                        R"("client_id":"app","sub":")" +
                        user_.Subject + R"(","exp":)" + std::to_string(kNow + 300) + R"(,"iat":)" +
                        std::to_string(kNow) +
                        R"(,"iss":"http://127.0.0.1",)"
                        R"("aud":["authserver","backend"],"token_type":"Bearer","jti":")" +
                        accessClaims["jti"].get<std::string>() + R"("})")
                .dump());

  const Json refresh =
      Introspected(tokens["refresh_token"], {{"client_id", "app"}, {"client_secret", kSecret}});
  const Json refreshClaims = Decode(tokens["refresh_token"]).claims;
  // The exp and jti are compared with the refresh token's own claims. Its audience is the issuer
  // itself, unlike the access token above, whose audience is the resources it is meant for.
  EXPECT_EQ(refresh["active"], true);
  EXPECT_EQ(refresh["scope"], "openid backend:read authserver:userinfo");
  EXPECT_EQ(refresh["client_id"], "app");
  EXPECT_EQ(refresh["sub"], user_.Subject);
  EXPECT_EQ(refresh["exp"], refreshClaims["exp"]);
  EXPECT_EQ(refresh["iat"], kNow);
  EXPECT_EQ(refresh["iss"], kIssuer);
  EXPECT_EQ(refresh["aud"], kIssuer);
  EXPECT_EQ(refresh["token_type"], "refresh_token");
  EXPECT_EQ(refresh["jti"], refreshClaims["jti"]);
  EXPECT_EQ(refresh["typ"], "Refresh");

  // A machine token names its client as subject; an id token is not an access or refresh token.
  const Json machine = ExpectTokens(PostToken(
      {{"grant_type", "client_credentials"}, {"client_id", "app"}, {"client_secret", kSecret}}));
  // With a single audience, aud is a plain string and not an array of one element.
  const Json machineInfo = Introspected(machine["access_token"]);
  EXPECT_EQ(machineInfo["active"], true);
  EXPECT_EQ(machineInfo["client_id"], "app");
  EXPECT_EQ(machineInfo["sub"], "app");
  EXPECT_EQ(machineInfo["aud"], "backend");
  EXPECT_EQ(Introspected(tokens["id_token"]).dump() + "\n", kInactive);
}

TEST_F(TokenRevocationTest, InvalidExpiredAndForeignTokensAreInactive) {
  const Json tokens = AppTokens();
  // Another client may introspect an access token (it is what a resource server does), but a
  // refresh token only to the client it was issued to.
  const Form bare = {{"client_id", "bare"}, {"client_secret", kSecret}};
  EXPECT_EQ(Introspected(tokens["access_token"], bare)["active"], true);
  EXPECT_EQ(Introspected(tokens["refresh_token"], bare).dump() + "\n", kInactive);

  // Static storage lets the lambda without captures further down return this key; an ordinary
  // local variable could not be used there. The key serves twice: first to forge a signature,
  // later as the key that rotation moves to.
  static const security::RsaKey other = *security::GeneratePrivateKey(2048);
  const std::string parts = std::string(tokens["access_token"]);
  // Cuts at the last dot, so "header.payload.signature" becomes "header.payload". The forged token
  // keeps the genuine header and claims and differs only in being signed by a key the server does
  // not use at this point.
  const std::string unsignedPart = parts.substr(0, parts.rfind('.'));
  const std::string forged =
      unsignedPart + "." + security::Base64UrlEncode(*security::SignRS256(other, unsignedPart));
  // Both an unreadable token and one with a wrong signature are inactive to introspection, yet
  // revoking them answers 200: RFC 7009 treats an invalid token as a successful revocation.
  for (const std::string& token : {std::string("not-a-token"), forged}) {
    EXPECT_EQ(Introspect(AppForm(token)).body, kInactive) << token;
    EXPECT_EQ(Revoke(AppForm(token)).status, 200) << token;
  }

  // Past its exp an access token is inactive; past the user session's idle timeout so is a
  // refresh token bound to it.
  clock_->Set(Now() + seconds(301));
  // The clock stands one second past the 300 second lifetime. The refresh token from the same
  // exchange must still be active here, which separates token expiry from the session timeout
  // tested next.
  EXPECT_EQ(Introspect(AppForm(tokens["access_token"])).body, kInactive);
  EXPECT_EQ(Introspected(tokens["refresh_token"])["active"], true);
  // Now() is the fixed start time and not the moved clock, so this is 7201 seconds after issue and
  // not 301 + 7201.
  clock_->Set(Now() + seconds(7201));
  EXPECT_EQ(Introspect(AppForm(tokens["refresh_token"])).body, kInactive);
  // The clock goes back to the time of issue. Otherwise the tokens would still be inactive because
  // of their age, and the checks after the rotation would prove nothing.
  clock_->Set(Now());

  // After a key rotation tokens of the retired key are inactive.
  StoreSigningKey(*db_, other, "key-next", "next");
  // The key source hands back the existing key, so no further RSA key has to be generated.
  const core::SigningKeyAdminService keys(*db_, [] { return Result<security::RsaKey>(other); });
  ASSERT_TRUE(keys.RotateKeys("admin"));
  EXPECT_EQ(Introspect(AppForm(tokens["access_token"])).body, kInactive);
  EXPECT_EQ(Introspect(AppForm(tokens["refresh_token"])).body, kInactive);
}

TEST_F(TokenRevocationTest, RevokedAccessTokenIsRefusedAtOnce) {
  // The capture has to exist before the revocation, because the audit line is read from it
  // afterwards.
  LogCapture capture(LogCapture::Audit::On);
  const Json tokens = AppTokens();
  const std::string access = tokens["access_token"];
  const std::string jti = Decode(access).claims["jti"];
  // Establishes that the token works first, so that the later 401 can be put down to the
  // revocation.
  ASSERT_EQ(UserInfo(access).status, 200);

  // Another client's request changes nothing (and is answered as a success).
  const HttpResponse foreign = Revoke({{"token", access}, {"client_id", "spa"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(UserInfo(access).status, 200);

  // The hint names the wrong kind of token. The access token must be found and revoked all the
  // same, so the hint may guide the lookup but not limit it.
  const HttpResponse revoked =
      Revoke({{"token", access}, {"token_type_hint", "refresh_token"}}, Basic("app", kSecret));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "");
  EXPECT_THAT(capture.Text(), HasSubstr("audit: revoked_access_token; details: "));
  EXPECT_THAT(capture.Text(), HasSubstr("\"accessTokenJti\":\"" + jti + "\""));

  const HttpResponse refused = UserInfo(access);
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("\"error\":\"invalid_token\""));
  EXPECT_EQ(Introspect(AppForm(access)).body, kInactive);
  // Revoking again is harmless; the rest of the grant still works.
  EXPECT_EQ(Revoke(AppForm(access)).status, 200);
  ExpectTokens(PostToken(RefreshForm(tokens["refresh_token"])));

  // The row lives until the token's exp, then goes with the next revocation.
  auto listed = db_->GetRevokedAccessTokenByJti(jti);
  // Two levels are checked: the outer value says that the query succeeded, the inner one that a
  // row was found.
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->ExpiresAt, Now() + seconds(300));
  // One second past the first token's exp, its row is no longer needed, since the token is refused
  // for its age. The token issued next is live at this moment, and revoking it is what triggers
  // the removal of the old row.
  clock_->Set(Now() + seconds(301));
  const std::string later = AppTokens()["access_token"];
  EXPECT_EQ(Revoke(AppForm(later)).status, 200);
  listed = db_->GetRevokedAccessTokenByJti(jti);
  // The query itself must succeed while finding no row; without this assertion a database error
  // could not be told from a removed row.
  ASSERT_TRUE(listed);
  EXPECT_FALSE(*listed);
}

TEST_F(TokenRevocationTest, RevokedRefreshTokenIsRefusedByTheTokenEndpoint) {
  LogCapture capture(LogCapture::Audit::On);
  const Json tokens = AppTokens();
  const std::string refresh = tokens["refresh_token"];

  // "bare" authenticates correctly but does not own the token. The answer is still 200, so the
  // status does not show whether anything was revoked; the introspection by "app" that follows
  // does.
  EXPECT_EQ(Revoke({{"token", refresh}, {"client_id", "bare"}, {"client_secret", kSecret}}).status,
            200);
  EXPECT_EQ(Introspected(refresh)["active"], true);

  EXPECT_EQ(Revoke(AppForm(refresh)).status, 200);
  EXPECT_THAT(capture.Text(), HasSubstr("audit: revoked_refresh_token; details: "));
  EXPECT_EQ(Introspect(AppForm(refresh)).body, kInactive);
  // The token endpoint names the revocation to a client presenting its own refresh token, whereas
  // introspection only answers that the token is inactive.
  EXPECT_EQ(PostToken(RefreshForm(refresh)).body,
            ErrorBody("invalid_grant", "This refresh token has been revoked."));
  // A refresh token is not an access token: /userinfo refuses one, revoked or not.
  EXPECT_EQ(UserInfo(AppTokens()["refresh_token"]).status, 401);
}

TEST_F(TokenRevocationTest, ReplayedCodeRevokesTheRefreshTokensIssuedFromIt) {
  const std::string code = IssueCode(app_, "openid backend:read");
  const Json first = ExpectTokens(PostToken(CodeForm(code)));
  // Rotation already revokes the first refresh token. After this line the code's chain has one
  // usable refresh token left, the rotated one.
  const Json rotated = ExpectTokens(PostToken(RefreshForm(first["refresh_token"])));
  const Json unrelated = AppTokens();

  // Started after the exchanges above, so the captured text holds the replay and what follows it,
  // not the issuing of the tokens.
  LogCapture capture(LogCapture::Audit::On);
  const HttpResponse replay = PostToken(CodeForm(code));
  EXPECT_EQ(replay.status, 400);
  // The client gets the same text as for a code that never existed. That the code was a used one
  // shows in the audit line.
  EXPECT_EQ(replay.body, ErrorBody("invalid_grant", "Code is invalid."));
  EXPECT_THAT(capture.Text(), HasSubstr("audit: authorization_code_reused; details: "));
  // The count is 1 and not 2: of the two refresh tokens that came from this code, the first was
  // already revoked by its rotation, so only the rotated one is revoked now.
  EXPECT_THAT(capture.Text(), HasSubstr("\"revokedTokens\":1"));

  EXPECT_EQ(PostToken(RefreshForm(rotated["refresh_token"])).body,
            ErrorBody("invalid_grant", "This refresh token has been revoked."));
  EXPECT_EQ(Introspect(AppForm(rotated["refresh_token"])).body, kInactive);
  ExpectTokens(PostToken(RefreshForm(unrelated["refresh_token"])));
  // A code nobody issued revokes nothing and is audited as nothing.
  EXPECT_EQ(PostToken(CodeForm("never-issued")).body,
            ErrorBody("invalid_grant", "Code is invalid."));
}

}  // namespace
}  // namespace quillora::testing
