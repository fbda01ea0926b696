// The account area's and console's sign-in: the scope guards over the tokens kept in the HTTP
// session, the start of a sign-in and the callback that redeems the code in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/token/token_response.hpp"
#include "http/url.hpp"
#include "integration/console_fixture.hpp"
#include "server/guards.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Tests the browser sign-in of the account and admin pages from both ends: the guards that read
// tokens from the HTTP session, and the callback that exchanges a posted code for tokens. SignedIn
// puts tokens straight into a session to try the guards. Pending prepares the values a started
// sign-in leaves behind, along with a matching stored code, for PostCallback to redeem. Afterwards
// the tests read the same session through SessionValues to see what the server added or cleared.
// The free functions before the fixture read session values and take tokens apart or build them,
// so a test can alter one claim or the signing key.
constexpr const char* kBothScopes = "openid authserver:manage-account authserver:admin-website";

// Returns a marker for a missing key or a value of another kind and does not throw, so a failed
// comparison prints what was wrong and an absent value differs from an empty one.
std::string Text(const session::Values& values, const std::string& key) {
  const auto it = values.find(key);
  if (it == values.end()) {
    return "<absent>";
  }
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : "<not a text>";
}

std::string B64(const std::string& text) {
  return security::Base64UrlEncode(text);
}

// Signs whatever header and claims it is given, with no checks, so a test can pair a header that
// names one key with a signature by another. The signature covers the encoded text, not the JSON.
std::string SignWith(const security::RsaKey& key, const Json& header, const Json& claims) {
  const std::string input = B64(header.dump()) + "." + B64(claims.dump());
  return input + "." + B64(*security::SignRS256(key, input));
}

// The payload of a compact token.
Json Claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  // For "aaa.bbbb.cc" the dots are at 3 and 8, so this takes 8 - 3 - 1 = 4 characters from
  // position 4, "bbbb". The signature is not checked here.
  return Json::parse(*security::Base64UrlDecode(token.substr(first + 1, second - first - 1)));
}

class ConsoleSignInTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // A console page registered for the test, behind the console's guards.
    server::Server& s = server_->Server();
    // The first guard loads the session's tokens for the request and the second judges their
    // scope, hence this order. The body names the subject, so a test can tell who was admitted.
    s.Router().Get("/admin/t/guarded",
                   [](http::Request& req, http::Response& res) {
                     res.Send(200, "text/plain",
                              "admin page for " + server::getLoggedInSubject(req));
                   },
                   {server::jwtSessionToContext(s.httpSessions(), s.tokenParser()),
                    server::requiresAdminScope(s)});
  }

  // The tokens are set last, so a "Jwt" entry in extra is overwritten. The other extras stay
  // beside them, for example a redirect count.
  std::string SignedIn(const core::TokenResponse& tokens, session::Values extra = {}) {
    extra["Jwt"] = server::ToSessionValue(tokens);
    return BrowserSession(std::move(extra));
  }

  // The values a started sign-in keeps, with the code redeemable against them.
  struct PendingSignIn {
    session::Values values;
    std::string code;
  };
  PendingSignIn Pending(const data::User& user, const std::string& scope = kBothScopes) {
    PendingSignIn p;
    // The session keeps this verifier and SaveCode stores the challenge made from it. The redirect
    // address likewise goes to both sides, as the two must agree when the code is redeemed.
    const std::string verifier(120, 'v');
    const std::string redirect = server_->Url("/auth/callback");
    p.values = {{"State", std::string("state-0123456789")},
                {"Nonce", std::string("nonce-0123456789")},
                {"CodeVerifier", verifier},
                {"RedirectURI", redirect},
                {"Referrer", server_->Url("/account/profile?tab=1")}};
    // The code carries the hash of the nonce while the session keeps the plain one. The callback
    // can then compare the hash in the ID token with the session's value.
    p.code = SaveCode(systemClient_, user, scope, "urn:quillora:pwd:otp_ifpossible", redirect,
                      verifier, *security::HashString("nonce-0123456789"));
    return p;
  }

  // Posts the form as a browser does for response_mode form_post. An empty cookie sends no Cookie
  // header.
  HttpResponse PostCallback(const std::string& cookie, const http::Values& form) {
    HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) {
      headers.emplace_back("Cookie", "quillora=" + cookie);
    }
    return Post(server_->Url("/auth/callback"), form.Encode(), headers);
  }
};

// Follows one redirect from both sides: the values kept in the session and the parameters in the
// address have to belong to the same sign-in.
TEST_F(ConsoleSignInTest, GuardedPageWithoutSessionStartsTheConsoleSignIn) {
  const HttpResponse res = GetWith("/account", "");
  ASSERT_EQ(res.status, 302) << res.body;
  const std::string location = res.Header("Location");
  const std::string prefix = server_->Url("/auth/authorize?");
  // An ASSERT, since the query is cut from the location by the length of this prefix.
  ASSERT_EQ(location.substr(0, prefix.size()), prefix);
  const auto query = http::ParseQuery(location.substr(prefix.size()));
  ASSERT_TRUE(query);

  const std::string cookie = SessionCookieOf(res);
  ASSERT_NE(cookie, "");
  // Decoded through the store, because the cookie value itself does not show the values in
  // readable form.
  const session::Values values = SessionValues(cookie);
  const std::string state = Text(values, "State");
  const std::string nonce = Text(values, "Nonce");
  const std::string verifier = Text(values, "CodeVerifier");
  EXPECT_EQ(state.size(), 16u);
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(verifier.size(), 120u);
  EXPECT_EQ(Text(values, "RedirectURI"), server_->Url("/auth/callback"));
  EXPECT_EQ(Text(values, "Referrer"), server_->Url("/account"));
  // The count starts at 1 on the first redirect, and the guards use it to stop a browser from
  // going round in circles.
  EXPECT_EQ(std::get<std::int64_t>(values.at("RedirToAuthorizeCount")), 1);

  EXPECT_EQ(query->Get("client_id"), "system-website");
  EXPECT_EQ(query->Get("redirect_uri"), server_->Url("/auth/callback"));
  EXPECT_EQ(query->Get("response_mode"), "form_post");
  EXPECT_EQ(query->Get("response_type"), "code");
  EXPECT_EQ(query->Get("code_challenge_method"), "S256");
  // The address carries only the challenge; the verifier stays in the session until the code is
  // redeemed.
  EXPECT_EQ(query->Get("code_challenge"), security::GeneratePKCECodeChallenge(verifier));
  EXPECT_EQ(query->Get("state"), state);
  // The nonce is treated the same way: its hash goes out and the plain value stays in the session.
  EXPECT_EQ(query->Get("nonce"), *security::HashString(nonce));
  EXPECT_EQ(query->Get("scope"), kBothScopes);
  EXPECT_EQ(query->Get("acr_values"), "2");
  // The keys go out in alphabetical order.
  EXPECT_EQ(location.substr(prefix.size(), 13), "acr_values=2&");
}

TEST_F(ConsoleSignInTest, AccountEntryRedirectsToTheProfileOnceSignedIn) {
  // The count of 2 is as high as the guards let it go, so the request also shows that a user with
  // the right scope is admitted regardless of it.
  const std::string cookie = SignedIn(Mint(ann_, "openid authserver:manage-account"),
                                      {{"RedirToAuthorizeCount", std::int64_t{2}}});
  const HttpResponse res = GetWith("/account", cookie);
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.Header("Location"), server_->Url("/account/profile"));
  EXPECT_EQ(SessionValues(cookie).count("RedirToAuthorizeCount"), 0u) << "admission clears it";
}

// One cookie is used throughout, because the count of redirects lives in the session behind it.
// Without the limit, a user who can never get the scope would be redirected forever.
TEST_F(ConsoleSignInTest, UserWithoutTheAdminScopeSignsInTwiceThenSeesUnauthorized) {
  const std::string cookie = SignedIn(Mint(ann_, "openid authserver:manage-account"));
  // Shows first that the tokens are good for the account area, so the refusals below come from the
  // missing admin scope.
  EXPECT_EQ(GetWith("/account", cookie).Header("Location"), server_->Url("/account/profile"));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    const HttpResponse res = GetWith("/admin/t/guarded?x=1", cookie);
    ASSERT_EQ(res.status, 302) << "attempt " << attempt;
    EXPECT_THAT(res.Header("Location"), HasSubstr("/auth/authorize?"));
    const session::Values values = SessionValues(cookie);
    // The stored count follows the loop: 1 after the first redirect, 2 after the second.
    EXPECT_EQ(std::get<std::int64_t>(values.at("RedirToAuthorizeCount")), attempt);
    EXPECT_EQ(Text(values, "Referrer"), server_->Url("/admin/t/guarded?x=1"));
  }
  // This request finds the count at 2, so it answers 401 in place of a third redirect and removes
  // the count.
  const HttpResponse third = GetWith("/admin/t/guarded", cookie);
  EXPECT_EQ(third.status, 401);
  EXPECT_THAT(third.body, HasSubstr("Unauthorized"));
  EXPECT_EQ(SessionValues(cookie).count("RedirToAuthorizeCount"), 0u);
  // The next visit starts over.
  EXPECT_EQ(GetWith("/admin/t/guarded", cookie).status, 302);
}

TEST_F(ConsoleSignInTest, AdminIsAdmittedAndNamedBySubject) {
  const HttpResponse res = GetWith("/admin/t/guarded", SignedIn(Mint(root_, kBothScopes)));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "admin page for subject-root");
}

TEST_F(ConsoleSignInTest, TokensThatDoNotQualifyAreNeverAdmitted) {
  // Known good tokens are the base for three of the cases, so each differs from an admitted
  // session in one respect.
  const core::TokenResponse good = Mint(root_, kBothScopes);
  Json claims = Claims(good.AccessToken);
  const Json header = {{"alg", "RS256"}, {"kid", "key-current"}, {"typ", "JWT"}};

  // Properly signed and with both scopes, but at the lower authentication level, so only the acr
  // value can be the reason for refusal.
  core::TokenResponse levelOne = Mint(root_, kBothScopes, "urn:quillora:pwd");
  core::TokenResponse foreign = good;
  // The header still names "key-current", so picking the key by its kid is not enough; the
  // signature itself has to fail.
  foreign.AccessToken = SignWith(ForeignKey(), header, claims);
  core::TokenResponse unsigned_ = good;
  // An unsigned token keeps the second dot with nothing after it, so it still splits into three
  // parts.
  unsigned_.AccessToken = B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(claims.dump()) + ".";
  core::TokenResponse noAcr = good;
  // This changes the shared claims, so it must come after the two tokens above are built; they
  // have to keep their acr.
  claims.erase("acr");
  // Signed with the stored key, so the missing claim is the only fault.
  noAcr.AccessToken = SignWith(CurrentKey(), header, claims);

  const struct {
    const char* name;
    core::TokenResponse tokens;
  } cases[] = {
      {"level 1", levelOne}, {"foreign key", foreign}, {"alg none", unsigned_}, {"no acr", noAcr}};
  for (const auto& c : cases) {
    // A new session per case starts the redirect count at zero. The two requests below bring it to
    // at most 2, so both still redirect and neither turns into a 401.
    const std::string cookie = SignedIn(c.tokens);
    EXPECT_EQ(GetWith("/admin/t/guarded", cookie).status, 302) << c.name;
    // Finding the text at position 0 means that the location begins with the authorize address,
    // and not with the profile page an admitted user gets.
    EXPECT_EQ(GetWith("/account", cookie).Header("Location").find(server_->Url("/auth/authorize")),
              0u)
        << c.name;
  }
}

TEST_F(ConsoleSignInTest, ExpiredSessionTokensLeadToANewSignIn) {
  const std::string cookie = SignedIn(Mint(root_, kBothScopes));
  // Admitted first with the same cookie, so the later redirect can only come from the time that
  // passed.
  ASSERT_EQ(GetWith("/admin/t/guarded", cookie).status, 200);
  // One second more than the 300 second token lifetime set in SetUp.
  clock_->Advance(std::chrono::seconds(301));
  const HttpResponse res = GetWith("/admin/t/guarded", cookie);
  EXPECT_EQ(res.status, 302);
  EXPECT_THAT(res.Header("Location"), HasSubstr("/auth/authorize?"));
}

// A script cannot make use of a redirect to a sign-in page, so the guards answer it with a status
// and JSON and leave the session alone.
TEST_F(ConsoleSignInTest, ScriptRequestsGetJson401WithoutSignIn) {
  const HeaderList xhr = {{"X-Requested-With", "XMLHttpRequest"}};
  const HttpResponse refused =
      GetWith("/admin/t/guarded", SignedIn(Mint(ann_, "openid authserver:manage-account")), xhr);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(refused.Header("Location"), "");
  EXPECT_EQ(SessionCookieOf(refused), "") << "no sign-in values saved";

  // The same header with sufficient tokens is admitted, so it changes only the form of a refusal.
  EXPECT_EQ(GetWith("/admin/t/guarded", SignedIn(Mint(root_, kBothScopes)), xhr).status, 200);
}

TEST_F(ConsoleSignInTest, SessionValueOfTheWrongKindIsAServerError) {
  // Text where a token record belongs: the first guard fails, before scopes are looked at.
  const std::string tokenText = BrowserSession({{"Jwt", std::string("not a record")}});
  const HttpResponse res = GetWith("/admin/t/guarded", tokenText);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "unable to cast the session value to TokenResponse in JwtSessionToContext "
            "middleware\n");

  // There is no "Jwt" here, so the first guard lets the request through and the second one fails
  // on the count, which is text and not an integer. The message names the guard that stopped.
  const std::string count = BrowserSession({{"RedirToAuthorizeCount", std::string("1")}});
  const HttpResponse bad = GetWith("/admin/t/guarded", count);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body,
            "unable to cast the session value (SessionKeyRedirToAuthorizeCount) to int in "
            "WithAuthorization middleware\n");
}

TEST_F(ConsoleSignInTest, CallbackStoresTheTokensAndReturnsToTheReferrer) {
  PendingSignIn p = Pending(root_);
  // Passes a copy of the values, so p.values stays complete for the repeat at the end.
  const std::string cookie = BrowserSession(p.values);
  http::Values form;
  form.Set("state", "state-0123456789");
  form.Set("code", p.code);
  const HttpResponse res = PostCallback(cookie, form);
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.Header("Location"), server_->Url("/account/profile?tab=1"));

  const session::Values values = SessionValues(cookie);
  // These values serve one sign-in only and must be gone once it has finished.
  for (const char* key : {"State", "Nonce", "CodeVerifier", "RedirectURI", "Referrer"}) {
    EXPECT_EQ(values.count(key), 0u) << key;
  }
  // An ASSERT, because at() in the next line would throw without the key.
  ASSERT_EQ(values.count("Jwt"), 1u);
  const auto tokens = server::TokenResponseFromSessionValue(values.at("Jwt"));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(Claims(tokens->IdToken)["sub"], "subject-root");
  EXPECT_EQ(Claims(tokens->IdToken)["nonce"], *security::HashString("nonce-0123456789"));
  // The code stores the methods as the plain text "pwd", yet the claim has to be an array even for
  // a single method.
  EXPECT_TRUE(Claims(tokens->AccessToken)["amr"].is_array());
  // The true asks for used codes, so finding the row here shows that the callback marked it.
  const auto used = db_->GetCodeByCodeHash(*security::HashString(p.code), true);
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->has_value()) << "the code is spent";

  // The same cookie now opens the guarded page, so the stored tokens are ones the guards accept.
  EXPECT_EQ(GetWith("/admin/t/guarded", cookie).status, 200);

  // The same code again, with a fresh sign-in around it.
  LogCapture logs;
  // The new session holds matching state, nonce and verifier, so only the spent code can be
  // refused. The log text is the same as for a code that never existed.
  const HttpResponse again = PostCallback(BrowserSession(p.values), form);
  EXPECT_EQ(again.status, 500);
  EXPECT_THAT(logs.Text(), HasSubstr("expecting code, but it was nil"));
}

// All cases share one code, so their order matters: the nonce case passes the exchange and spends
// it, and has to stay last.
TEST_F(ConsoleSignInTest, CallbackRefusalsInTheirOrder) {
  PendingSignIn p = Pending(root_);
  // Copies the full set and removes the named keys, so each case lacks just what it names and
  // p.values is unchanged.
  const auto without = [&](std::initializer_list<const char*> keys) {
    session::Values v = p.values;
    for (const char* k : keys) {
      v.erase(k);
    }
    return v;
  };
  session::Values wrongNonce = p.values;
  // Only the session's nonce is changed; state, verifier and code still match, which takes the
  // callback as far as the ID token.
  wrongNonce["Nonce"] = std::string("another-nonce-00");

  const struct {
    const char* name;
    session::Values session;
    std::vector<std::pair<std::string, std::string>> form;
    const char* message;
  } cases[] = {
      {"no state",
       without({"State"}),
       {{"state", "state-0123456789"}, {"code", p.code}},
       "expecting state in the session, but it was nil"},
      {"state differs",
       p.values,
       {{"state", "state-other"}, {"code", p.code}},
       "state from session is different from state posted"},
      {"no verifier",
       without({"CodeVerifier"}),
       {{"state", "state-0123456789"}, {"code", p.code}},
       "expecting code verifier in the session, but it was nil"},
      {"no redirect",
       without({"RedirectURI"}),
       {{"state", "state-0123456789"}, {"code", p.code}},
       "expecting redirect URI in the session, but it was nil"},
      {"error posted",
       p.values,
       {{"state", "state-0123456789"}, {"error", "access_denied"}, {"error_description", "No."}},
       "access_denied - No."},
      {"no code", p.values, {{"state", "state-0123456789"}}, "expecting code, but it was empty"},
      {"unknown code",
       p.values,
       {{"state", "state-0123456789"}, {"code", "nope"}},
       "expecting code, but it was nil"},
      {"nonce differs",
       wrongNonce,
       {{"state", "state-0123456789"}, {"code", p.code}},
       "nonce from session is different from the one in id token"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    LogCapture logs;
    http::Values form;
    for (const auto& [k, v] : c.form) {
      form.Set(k, v);
    }
    const std::string cookie = BrowserSession(c.session);
    const HttpResponse res = PostCallback(cookie, form);
    EXPECT_EQ(res.status, 500) << c.name;
    // Each refusal gives the same 500, so the log message is what tells which check stopped the
    // request.
    EXPECT_THAT(logs.Text(), HasSubstr(c.message)) << c.name;
    // No refusal may leave tokens behind, not even the nonce case, where they had already been
    // issued.
    EXPECT_EQ(SessionValues(cookie).count("Jwt"), 0u) << c.name;
  }

  // The refusals before the exchange left the code usable; the nonce refusal came after it.
  PendingSignIn fresh = Pending(root_);
  session::Values noReferrer = fresh.values;
  noReferrer.erase("Referrer");
  LogCapture logs;
  http::Values form;
  form.Set("state", "state-0123456789");
  form.Set("code", fresh.code);
  EXPECT_EQ(PostCallback(BrowserSession(noReferrer), form).status, 500);
  EXPECT_THAT(logs.Text(), HasSubstr("expecting referrer but it was nil"));
}

// The state has to be compared before the code is touched. Otherwise a forged post could use up a
// code that belongs to a real sign-in.
TEST_F(ConsoleSignInTest, StateMismatchRedeemsNoCode) {
  PendingSignIn p = Pending(root_);
  http::Values form;
  form.Set("state", "forged");
  form.Set("code", p.code);
  EXPECT_EQ(PostCallback(BrowserSession(p.values), form).status, 500);
  // Asks for an unused code, so the row is found only if the callback did not spend it.
  const auto unused = db_->GetCodeByCodeHash(*security::HashString(p.code), false);
  // Checks that the lookup itself worked; the next line checks that it found the code.
  ASSERT_TRUE(unused);
  EXPECT_TRUE(unused->has_value());
}

}  // namespace
}  // namespace quillora::testing
