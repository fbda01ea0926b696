// POST /auth/token through the real server on a stored world (SQLite, and MariaDB for the
// single-use races when QUILLORA_TEST_MYSQL_* are set): refusals, the three grants, rotation of
// refresh tokens and concurrent redemption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth/auth_context.hpp"
#include "core/consent/code_issuer.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "integration/token_fixture.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/signing_keys.hpp"
#include "support/test_database.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

TEST_F(TokenEndpointTest, RefusalsAnswer400OrForHeaderAuthentication401) {
  // One code serves all the rows that present a code. This works because a refused request leaves
  // it unspent, which the exchange after the loop confirms.
  const std::string code = IssueCode(app_, "openid backend:read");
  struct Row {
    const char* name;
    Form form;
    std::string authorization;
    int status;
    std::string error;
    std::string description;
  };
  // The base request names no client on purpose of the rows: each adds its own client_id, secret
  // or header.
  const Form cc = {{"grant_type", "client_credentials"}, {"scope", "backend:read"}};
  // The form is taken by value, so the base request stays unchanged for the next row. A key that
  // is already present is overwritten: adding scope "openid" to cc replaces "backend:read".
  auto with = [](Form form, const Form& extra) {
    for (const auto& [k, v] : extra) {
      form[k] = v;
    }
    return form;
  };
  // Removes the parameter altogether, which is a different request from one that sends it with an
  // empty value.
  auto without = [](Form form, const std::string& key) {
    form.erase(key);
    return form;
  };
  // Failed authentication through the header gives 401, through the form 400. The two rows with
  // conflicting credentials also send a header but answer 400, since the request itself is
  // malformed. A wrong secret is invalid_client for client credentials but invalid_grant when a
  // code is redeemed. The wrong verifier has 43 characters, the minimum of RFC 7636, so it fails
  // by its value and not by its length.
  const std::vector<Row> rows = {
      {"grant type in another letter case",
       with(CodeForm(code), {{"grant_type", "Authorization_code"}}), "", 400,
       "unsupported_grant_type", "Unsupported grant_type."},
      {"no client", without(cc, "client_id"), "", 400, "invalid_request",
       "Missing required client_id parameter."},
      {"unknown client in the form", with(cc, {{"client_id", "nobody"}}), "", 400,
       "invalid_request", "Client does not exist."},
      {"unknown client in the header", cc, Basic("nobody", kSecret), 401, "invalid_request",
       "Client does not exist."},
      {"confidential client without secret", with(cc, {{"client_id", "app"}}), "", 400,
       "invalid_request", kConfidentialText},
      {"wrong secret in the form", with(cc, {{"client_id", "app"}, {"client_secret", "wrong"}}), "",
       400, "invalid_client", "Client authentication failed."},
      {"wrong secret in the header", cc, Basic("app", "wrong"), 401, "invalid_client",
       "Client authentication failed."},
      {"header that is not Basic credentials", cc, "Basic ***", 401, "invalid_client",
       "Client authentication failed."},
      {"secret in both places", with(cc, {{"client_secret", kSecret}}), Basic("app", kSecret), 400,
       "invalid_request", kBothPlacesText},
      {"other client_id than the header's", with(cc, {{"client_id", "spa"}}), Basic("app", kSecret),
       400, "invalid_request", kBothPlacesText},
      {"id token scope in client credentials",
       with(cc, {{"client_id", "app"}, {"client_secret", kSecret}, {"scope", "openid"}}), "", 400,
       "invalid_request",
       "Id token scopes (such as 'openid') are not supported in the client credentials flow. "
       "Please use scopes in the format 'resource:permission' (e.g., 'backendA:read'). Multiple "
       "scopes can be specified, separated by spaces."},
      {"public client in client credentials", with(cc, {{"client_id", "spa"}}), "", 400,
       "unauthorized_client",
       "The client associated with the provided client_id does not support client credentials "
       "flow."},
      {"unknown code", with(CodeForm(code), {{"code", "x" + code.substr(1)}}), "", 400,
       "invalid_grant", "Code is invalid."},
      {"wrong redirect_uri", with(CodeForm(code), {{"redirect_uri", "https://evil.test/cb"}}), "",
       400, "invalid_grant", "Invalid redirect_uri."},
      {"wrong code verifier", with(CodeForm(code), {{"code_verifier", std::string(43, 'v')}}), "",
       400, "invalid_grant", "Invalid code_verifier (PKCE)."},
      {"wrong secret for a code, in the header", without(CodeForm(code), "client_secret"),
       Basic("app", "wrong"), 401, "invalid_grant",
       "Client authentication failed. Please review your client_secret."},
      {"no refresh token", without(RefreshForm(""), "refresh_token"), "", 400, "invalid_request",
       "Missing required refresh_token parameter."},
      {"malformed refresh token", RefreshForm("not-a-token"), "", 400, "invalid_grant", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = PostToken(row.form, row.authorization);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Cache-Control"), "");
    EXPECT_EQ(res.Header("WWW-Authenticate"), row.status == 401 ? "Basic realm=\"quillora\"" : "");
    // An empty description marks a row whose full text is not fixed here: only the error code and
    // the beginning of the message are compared.
    if (row.description.empty()) {
      EXPECT_THAT(res.body, HasSubstr("\"error\":\"" + row.error + "\""));
      EXPECT_THAT(res.body, HasSubstr("The refresh token is invalid ("));
    } else {
      EXPECT_EQ(res.body, ErrorBody(row.error, row.description));
    }
  }
  // None of those refusals spent the code.
  ExpectTokens(PostToken(CodeForm(code)));
}

TEST_F(TokenEndpointTest, ParametersInTheQueryStringAreNotRead) {
  const std::string code = IssueCode(app_, "openid backend:read");
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The body is empty and the whole valid form is in the URL. The complaint about a missing
  // client_id shows that nothing was taken from there.
  auto res = Post(server_->Url("/auth/token?" + Encode(CodeForm(code))), "", form);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, ErrorBody("invalid_request", "Missing required client_id parameter."));

  // Second case: the body is complete except for the secret, which is only in the URL. The server
  // must answer as if no secret had been sent at all.
  Form withoutSecret = CodeForm(code);
  withoutSecret.erase("client_secret");
  res = Post(server_->Url("/auth/token?" + Encode({{"client_secret", kSecret}})),
             Encode(withoutSecret), form);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, ErrorBody("invalid_request", kConfidentialText));
  // Neither spent the code.
  ExpectTokens(PostToken(CodeForm(code)));
}

TEST_F(TokenEndpointTest, ServerErrorsDuringValidationAnswerJson500) {
  // Without the codes table the lookup of the code fails in the database, so the error arises
  // while the request is still being validated. ASSERT stops the test if the table could not be
  // dropped, since the request would then be refused in the ordinary way.
  ASSERT_TRUE(db_->WithSession("drop", [](data::Connection& c) { c.Exec("DROP TABLE codes"); }));
  LogCapture capture(LogCapture::Audit::On);
  // The request id is chosen here so that it can be found in both places: in the message the
  // client gets and in the server's log line.
  auto res = Post(
      server_->Url("/auth/token"), Encode(CodeForm("some-code")),
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Request-Id", "token-req-1"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, ErrorBody("server_error",
                                "An unexpected server error has occurred. For additional "
                                "information, refer to the server logs. Request Id: token-req-1"));
  EXPECT_THAT(capture.Text(), HasSubstr("request-id=token-req-1"));
}

TEST_F(TokenEndpointTest, ClientCredentialsIssueASignedAccessToken) {
  LogCapture capture(LogCapture::Audit::On);
  // Each entry pairs a form with an Authorization value. Both must lead to the same token, because
  // backend:read is what "app" receives when it asks for no scope.
  const std::vector<std::pair<Form, std::string>> requests = {
      {{{"grant_type", "client_credentials"},
        {"client_id", "app"},
        {"client_secret", kSecret},
        {"scope", "backend:read"}},
       ""},
      // No scope: every permission assigned to the client.
      {{{"grant_type", "client_credentials"}}, Basic("app", kSecret)},
  };
  for (const auto& [form, authorization] : requests) {
    SCOPED_TRACE(authorization.empty() ? "form" : "header");
    const Json body = ExpectTokens(PostToken(form, authorization));
    // Collecting the names checks the exact set of members, so a refresh_token or id_token in this
    // grant would fail the test.
    std::vector<std::string> members;
    for (const auto& [key, value] : body.items()) {
      members.push_back(key);
    }
    EXPECT_THAT(members, ::testing::UnorderedElementsAre("access_token", "token_type", "expires_in",
                                                         "scope"));
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_EQ(body["expires_in"], 300);
    EXPECT_EQ(body["scope"], "backend:read");

    const Decoded token = Decode(body["access_token"]);
    EXPECT_TRUE(token.signatureValid);
    // The kid must name the current signing key, as a verifier uses it to select the public key.
    EXPECT_EQ(token.header, Json({{"alg", "RS256"}, {"kid", "key-current"}, {"typ", "JWT"}}));
    EXPECT_EQ(token.claims["iss"], kIssuer);
    EXPECT_EQ(token.claims["sub"], "app");
    EXPECT_EQ(token.claims["aud"], "backend");
    EXPECT_EQ(token.claims["typ"], "Bearer");
    EXPECT_EQ(token.claims["scope"], "backend:read");
    EXPECT_EQ(token.claims["iat"], kNow);
    // The lifetime in the claims agrees with expires_in: 300 seconds counted from iat.
    EXPECT_EQ(token.claims["exp"], kNow + 300);
  }
  EXPECT_THAT(capture.Text(), HasSubstr("audit: token_issued_client_credentials_response; "
                                        "details: {\"clientId\":" +
                                        std::to_string(app_.Id) + "}"));

  // Form parameters may also come as multipart/form-data.
  std::string multipart;
  // Each part starts with two dashes and the boundary, and an empty line separates its headers
  // from the value. The Content-Type header below gives the boundary without those two dashes.
  for (const auto& [name, value] : Form{{"grant_type", "client_credentials"},
                                        {"client_id", "app"},
                                        {"client_secret", kSecret}}) {
    multipart += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                 value + "\r\n";
  }
  // The closing delimiter has two more dashes at its end; without it the multipart body would be
  // incomplete.
  multipart += "--b0undary--\r\n";
  const HttpResponse res = Post(server_->Url("/auth/token"), multipart,
                                {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
  EXPECT_EQ(ExpectTokens(res)["scope"], "backend:read");
}

TEST_F(TokenEndpointTest, IssuanceFailureAfterValidationAnswersTheErrorPage) {
  // A client without permissions passes with an empty scope, but a token needs an audience.
  auto res = PostToken(
      {{"grant_type", "client_credentials"}, {"client_id", "bare"}, {"client_secret", kSecret}});
  EXPECT_EQ(res.status, 500);
  // Refusals during validation are JSON, but this request has already passed validation when
  // issuing fails, so the client gets an HTML page instead.
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(res.Header("Cache-Control"), "");
}

TEST_F(TokenEndpointTest, AuthorizationCodeIsRedeemedOnce) {
  LogCapture capture(LogCapture::Audit::On);
  const std::string code = IssueCode(app_, "openid backend:read");
  const Json body = ExpectTokens(PostToken(CodeForm(code)));
  EXPECT_EQ(body["token_type"], "Bearer");
  // The answer lists authserver:userinfo in addition to the requested scope, which is why the
  // access token below names two audiences.
  EXPECT_EQ(body["scope"], "openid backend:read authserver:userinfo");
  ASSERT_TRUE(body.contains("id_token"));
  ASSERT_TRUE(body.contains("refresh_token"));

  const Decoded access = Decode(body["access_token"]);
  EXPECT_TRUE(access.signatureValid);
  EXPECT_EQ(access.claims["sub"], user_.Subject);
  EXPECT_EQ(access.claims["sid"], kSessionId);
  EXPECT_EQ(access.claims["nonce"], "nonce-1");
  EXPECT_EQ(access.claims["aud"], Json({"authserver", "backend"}));
  const Decoded id = Decode(body["id_token"]);
  EXPECT_TRUE(id.signatureValid);
  // The id token is addressed to the client that asked for it, while the access token is addressed
  // to the resources.
  EXPECT_EQ(id.claims["aud"], "app");
  EXPECT_EQ(id.claims["typ"], "ID");

  // The row is looked up by the hash of the code, and it is still there after redemption. Its id
  // is needed to recognise the audit line of this exchange.
  auto codes = db_->GetCodeByCodeHash(*security::HashString(code), true);
  ASSERT_TRUE(codes && *codes);
  EXPECT_THAT(capture.Text(), HasSubstr("audit: token_issued_authorization_code_response; "
                                        "details: {\"codeId\":" +
                                        std::to_string((*codes)->Id) + "}"));

  auto again = PostToken(CodeForm(code));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrorBody("invalid_grant", "Code is invalid."));

  // A public client sends no secret; credentials may also come in the header.
  ExpectTokens(PostToken(CodeForm(IssueCode(spa_, "openid"), "spa")));
  const std::string viaHeader = IssueCode(app_, "backend:read");
  // The secret has to leave the form, because sending it there and in the header is refused even
  // when both are correct.
  Form form = CodeForm(viaHeader);
  form.erase("client_secret");
  ExpectTokens(PostToken(form, Basic("app", kSecret)));

  // Past its 60 seconds a code is refused and spent.
  const std::string late = IssueCode(app_, "backend:read");
  // One second past the lifetime of the code, counted from the fixed start time at which it was
  // issued.
  clock_->Set(Now() + seconds(61));
  auto expired = PostToken(CodeForm(late));
  EXPECT_EQ(expired.body, ErrorBody("invalid_grant", "Code has expired."));
  // Back at the time of issue the code would be young enough again. It is now refused as invalid
  // and no longer as expired, which shows that the late attempt spent it.
  clock_->Set(Now());
  EXPECT_EQ(PostToken(CodeForm(late)).body, ErrorBody("invalid_grant", "Code is invalid."));
}

TEST_F(TokenEndpointTest, RefreshRotatesTheTokenAndRefusesItsReuse) {
  const Json first = ExpectTokens(PostToken(CodeForm(IssueCode(app_, "openid backend:read"))));
  const std::string presented = first["refresh_token"];
  const std::string presentedJti = Decode(presented).claims["jti"];

  // Moving the clock by 30 seconds makes the refresh distinguishable from the first issue: the new
  // iat and the session's LastAccessed must both show the later time.
  clock_->Set(Now() + seconds(30));
  LogCapture capture(LogCapture::Audit::On);
  const Json second = ExpectTokens(PostToken(RefreshForm(presented)));
  const Decoded rotated = Decode(second["refresh_token"]);
  EXPECT_TRUE(rotated.signatureValid);
  EXPECT_EQ(rotated.claims["typ"], "Refresh");
  EXPECT_NE(rotated.claims["jti"], presentedJti);
  EXPECT_EQ(Decode(second["access_token"]).claims["iat"], kNow + 30);
  EXPECT_THAT(capture.Text(),
              HasSubstr("audit: token_issued_refresh_token_response; details: {\"codeId\":"));
  // The audit line names the token that was presented, not the one that replaced it.
  EXPECT_THAT(capture.Text(), HasSubstr("\"refreshTokenJti\":\"" + presentedJti + "\"}"));

  // The session was touched for the client.
  auto session = db_->GetUserSessionBySessionIdentifier(kSessionId);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->LastAccessed, Now() + seconds(30));
  // ASSERT and not EXPECT, since the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ((*session)->Clients.size(), 1u);
  EXPECT_EQ((*session)->Clients[0].ClientId, app_.Id);

  // The replacement works, narrowed to part of the code's scope.
  Form narrowed = RefreshForm(second["refresh_token"]);
  // The narrowed scope leaves out openid, so the answer must come without an id token.
  narrowed["scope"] = "backend:read";
  const Json third = ExpectTokens(PostToken(narrowed));
  EXPECT_EQ(third["scope"], "backend:read");
  EXPECT_FALSE(third.contains("id_token"));
  narrowed = RefreshForm(third["refresh_token"]);
  // The refusal names email and not openid, although the token being refreshed came from a request
  // narrowed to backend:read. No token is issued here, so the third refresh token remains the
  // newest of the chain.
  narrowed["scope"] = "openid email";
  EXPECT_EQ(PostToken(narrowed).body,
            ErrorBody("invalid_grant",
                      "Scope 'email' is not recognized. The original access token does not grant "
                      "the 'email' permission."));

  // A rotated token presented again means that two parties hold the chain: every token of it
  // is revoked, the newest included (RFC 9700 section 4.14.2).
  auto reused = PostToken(RefreshForm(presented));
  EXPECT_EQ(reused.status, 400);
  // The chain is now presented, second, third. The presented token was used up by the first
  // rotation, so showing it again counts as reuse and not as another refresh.
  EXPECT_EQ(reused.body, ErrorBody("invalid_grant", "This refresh token has been revoked."));
  EXPECT_THAT(capture.Text(), HasSubstr("audit: refresh_token_reused; details: "));
  // The chain is identified by its first token. In this test that is also the one being reused, so
  // both have the same jti.
  EXPECT_THAT(capture.Text(), HasSubstr("\"firstRefreshTokenJti\":\"" + presentedJti + "\""));
  EXPECT_EQ(PostToken(RefreshForm(third["refresh_token"])).body,
            ErrorBody("invalid_grant", "This refresh token has been revoked."));
  // Tokens of other chains are untouched.
  const Json other = ExpectTokens(PostToken(CodeForm(IssueCode(app_, "openid backend:read"))));
  ExpectTokens(PostToken(RefreshForm(other["refresh_token"])));
}

// The single-use races, on every available engine.
class TokenRaceTest : public TokenEndpointTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Replaces the fixture's own SetUp so that the server starts on the engine named by the
  // parameter. A name other than "MariaDB" or "PostgreSQL" falls through to SQLite.
  void SetUp() override {
    const std::string engine = GetParam();
    const Backend backend = engine == "MariaDB"      ? Backend::MySql
                            : engine == "PostgreSQL" ? Backend::Postgres
                                                     : Backend::Sqlite;
    // GTEST_SKIP returns from SetUp before Start, and the test body is then not run, so an engine
    // that is not configured is reported as skipped and not as failed.
    if (!BackendAvailable(backend)) {
      GTEST_SKIP() << BackendMissing(backend);
    }
    Start(backend);
  }

  // Posts `form` from `n` threads released together; returns the answers.
  std::vector<HttpResponse> Race(const Form& form, int n) {
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. Growing the vector while they run would move the elements under them.
    std::vector<HttpResponse> answers(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest is captured
      // by reference, which is valid because the threads are joined before this method returns.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread waits until all n have arrived, so the requests start nearly together.
        // Without this the first could be finished before the last thread exists, and nothing
        // would race.
        while (ready.load() < n) {
          std::this_thread::yield();
        }
        answers[i] = PostToken(form);
      });
    }
    // The answers may be read only after every thread has ended; destroying a std::thread that is
    // still joinable would also terminate the program.
    for (std::thread& t : threads) {
      t.join();
    }
    return answers;
  }

  // Sorts the answers into one success and the refusals: of 20 requests one must be 200, and the
  // other 19 must be 400 with exactly the given text. A server error such as a database lock
  // timeout therefore fails the test as well.
  static void ExpectOneWinner(const std::vector<HttpResponse>& answers,
                              const std::string& refusal) {
    int won = 0;
    for (const HttpResponse& a : answers) {
      if (a.status == 200) {
        ++won;
      } else {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, ErrorBody("invalid_grant", refusal));
      }
    }
    // A count of 0 means that the requests blocked each other, and a count of 2 or more that the
    // same code or token was redeemed repeatedly.
    EXPECT_EQ(won, 1);
  }
};

TEST_P(TokenRaceTest, ConcurrentExchangesOfOneCodeYieldOneTokenSet) {
  const std::string code = IssueCode(app_, "openid backend:read");
  // The losers get the text of a code that is already spent, no matter how closely they ran with
  // the winner.
  ExpectOneWinner(Race(CodeForm(code), 20), "Code is invalid.");
}

TEST_P(TokenRaceTest, ConcurrentRefreshesOfOneTokenYieldOneTokenSet) {
  const Json tokens = ExpectTokens(PostToken(CodeForm(IssueCode(app_, "openid backend:read"))));
  // The winner's rotation revokes the presented token, so the losers are told that it is revoked.
  // Only the answers are examined here; the winner's new tokens are not used again.
  ExpectOneWinner(Race(RefreshForm(tokens["refresh_token"]), 20),
                  "This refresh token has been revoked.");
}

// The strings are both the parameter that SetUp compares and the suffix of the test name, so they
// may contain only letters, digits and underscores. A new engine also needs its own branch in
// SetUp, otherwise it would run on SQLite under the wrong name.
INSTANTIATE_TEST_SUITE_P(Engines, TokenRaceTest,
                         ::testing::Values("SQLite", "MariaDB", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillora::testing
