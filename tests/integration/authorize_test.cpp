// GET /auth/authorize through the real server: every refusal where it is reported, the three
// response modes, and where the browser goes next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/auth_flow_fixture.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Spells the characters as the server's pages do, so that expected texts can be written plainly
// and then searched for in a body. It works on one character at a time, so an ampersand it has
// written is not escaped again. The apostrophe must become &apos; exactly, since another valid
// spelling would not match the page.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The parameters of a redirect, split at "?" and "#".
struct ParsedLocation {
  // The separators themselves are kept in none of the three fields.
  std::string base;
  std::string query;
  std::string fragment;
};

// The fragment is cut off first, because a question mark after the hash belongs to the fragment:
// "a?b#c?d" gives base "a", query "b" and fragment "c?d". A part that is not there stays empty, so
// "a" and "a?" give the same result.
ParsedLocation Parse(const std::string& location) {
  ParsedLocation p;
  std::string rest = location;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    p.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.resize(q);
  }
  p.base = rest;
  return p;
}

// Keeps order and repeats, so comparing the result with a full list also catches a parameter that
// is extra, doubled or out of place.
std::vector<std::string> Keys(const core::ResponseParams& params) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : params) {
    keys.push_back(k);
  }
  return keys;
}

// Returns the first match. The marker keeps a parameter that is not there apart from one sent with
// an empty value, and it shows up readably in a failed comparison.
std::string Value(const core::ResponseParams& params, const std::string& key) {
  for (const auto& [k, v] : params) {
    if (k == key) {
      return v;
    }
  }
  return "<absent>";
}

class AuthorizeTest : public AuthFlowTest {
 protected:
  // The settings' issuer, which every answer to the client names (RFC 9207).
  std::string Issuer() {
    // Two things can fail, the query and the row lookup, and both are tested before the value is
    // read. The fallback text then makes the comparison fail instead of dereferencing nothing.
    auto settings = db_->GetSettings();
    return settings && *settings ? (*settings)->Issuer : "<no settings>";
  }
};

// Until the client and its redirect URI are accepted there is no address the answer could go to,
// so these refusals stay on the server's own page. AuthorizeUrl builds a valid request and nullopt
// takes a parameter out, so each row but the last breaks a single thing.
TEST_F(AuthorizeTest, ClientAndRedirectURIRefusalsAreShownOnTheErrorPage) {
  const struct {
    Overrides overrides;
    const char* description;
  } cases[] = {
      {{{"client_id", std::nullopt}}, "The client_id parameter is missing."},
      {{{"client_id", "no-such-client"}},
       "We couldn't find a client associated with the provided client_id."},
      {{{"client_id", "disabled-client"}},
       "The client associated with the provided client_id is not enabled."},
      {{{"client_id", "no-code-client"}},
       "The client associated with the provided client_id does not support authorization code "
       "flow."},
      {{{"redirect_uri", std::nullopt}}, "The redirect_uri parameter is missing."},
      {{{"redirect_uri", "https://client.example/other/"}},
       "Invalid redirect_uri parameter. The client does not have this redirect uri configured."},
      {{{"redirect_uri", "https://Client.example/other"}},
       "Invalid redirect_uri parameter. The client does not have this redirect uri configured."},
      // The client checks come first, whatever else is wrong.
      {{{"client_id", std::nullopt}, {"response_type", "token"}, {"scope", std::nullopt}},
       "The client_id parameter is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Browser browser(*server_);
    HttpResponse res = browser.Get(AuthorizeUrl(c.overrides));
    // The error page comes with status 200, so the empty Location is what shows that the browser
    // is not sent anywhere.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Location"), "");
    EXPECT_THAT(res.body, HasSubstr("Unable to authorize"));
    // Some descriptions contain an apostrophe, as in "couldn't", and the page holds it escaped.
    EXPECT_THAT(res.body, HasSubstr(HtmlEscaped(c.description)));
  }
}

// From here on the client and its address are accepted, so the refusal is the client's to handle
// and travels as a redirect.
TEST_F(AuthorizeTest, RequestAndScopeRefusalsGoBackToTheClientInTheQuery) {
  const std::string scopeMissing =
      "The 'scope' parameter is missing. Ensure to include one or more scopes, separated by "
      "spaces. Scopes can be an OpenID Connect scope, a resource:permission scope, or a "
      "combination of both.";
  // The challenge lengths 42 and 129 lie just outside the allowed 43 to 128; the ends themselves
  // are accepted in AValidRequestWithoutAUserSessionGoesToThePasswordPage. The last row has both a
  // bad mode and a bad scope and expects the mode's message, so the mode is checked before the
  // scopes.
  const struct {
    Overrides overrides;
    const char* code;
    std::string description;
  } cases[] = {
      {{{"response_type", "code id_token"}},
       "invalid_request",
       "Ensure response_type is set to 'code' as it's the only supported value."},
      {{{"response_type", std::nullopt}},
       "invalid_request",
       "Ensure response_type is set to 'code' as it's the only supported value."},
      {{{"code_challenge_method", "plain"}},
       "invalid_request",
       "Ensure code_challenge_method is set to 'S256' as it's the only supported value."},
      {{{"code_challenge", std::string(42, 'a')}},
       "invalid_request",
       "The code_challenge parameter is either missing or incorrect. It should be 43 to 128 "
       "characters long."},
      {{{"code_challenge", std::string(129, 'a')}},
       "invalid_request",
       "The code_challenge parameter is either missing or incorrect. It should be 43 to 128 "
       "characters long."},
      {{{"response_mode", "jwt"}},
       "invalid_request",
       "Please use 'query,' 'fragment,' or 'form_post' as the response_mode value."},
      {{{"scope", "  "}}, "invalid_scope", scopeMissing},
      {{{"scope", "openid authserver:userinfo"}},
       "invalid_scope",
       "The 'authserver:userinfo' scope is automatically included in the access token when an "
       "OpenID Connect scope is present. There's no need to request it explicitly. Please remove "
       "it from your request."},
      {{{"scope", "openid backend"}},
       "invalid_scope",
       "Invalid scope format: 'backend'. Scopes must adhere to the "
       "resource-identifier:permission-identifier format. For instance: "
       "backend-service:create-product."},
      {{{"scope", "openid inventory:read"}},
       "invalid_scope",
       "Invalid scope: 'inventory:read'. Could not find a resource with identifier 'inventory'."},
      {{{"scope", "openid backend-service:delete-product"}},
       "invalid_scope",
       "Scope 'backend-service:delete-product' is not recognized. The resource identified by "
       "'backend-service' doesn't grant the 'delete-product' permission."},
      // An unsupported mode is itself reported in the query.
      {{{"response_mode", "web_message"}, {"scope", "openid backend"}},
       "invalid_request",
       "Please use 'query,' 'fragment,' or 'form_post' as the response_mode value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Browser browser(*server_);
    HttpResponse res = browser.Get(AuthorizeUrl(c.overrides));
    // Fatal, because without a redirect there is no Location for the checks below to take apart.
    ASSERT_EQ(res.status, 302) << res.body;
    const ParsedLocation location = Parse(res.Header("Location"));
    EXPECT_EQ(location.base, "https://client.example/callback");
    EXPECT_EQ(location.fragment, "");
    // Parsing undoes the form encoding, so the descriptions compare as plain text. The full list
    // of names also rules out a code sent along with the error.
    const core::ResponseParams params = core::ParseQuery(location.query);
    // The registered URI's own query is kept; names come in ascending order.
    EXPECT_EQ(Keys(params),
              (std::vector<std::string>{"error", "error_description", "iss", "state", "tenant"}));
    EXPECT_EQ(Value(params, "iss"), Issuer());
    EXPECT_EQ(Value(params, "error"), c.code);
    EXPECT_EQ(Value(params, "error_description"), c.description);
    EXPECT_EQ(Value(params, "state"), "af0ifjsldkj");
    EXPECT_EQ(Value(params, "tenant"), "7");
  }
}

// The other tests decode the query before they compare, which hides how it was written. This one
// compares the raw header: blanks become "+" and apostrophes "%27".
TEST_F(AuthorizeTest, ErrorRedirectIsFormEncoded) {
  Browser browser(*server_);
  HttpResponse res = browser.Get(AuthorizeUrl({{"code_challenge_method", "plain"}}));
  EXPECT_EQ(res.Header("Location"),
            "https://client.example/callback?error=invalid_request&error_description=Ensure+"
            "code_challenge_method+is+set+to+%27S256%27+as+it%27s+the+only+supported+value."
            "&iss=" +
                core::FormEncode({{"x", Issuer()}}).substr(2) + "&state=af0ifjsldkj&tenant=7");
}

// A state of three blanks is treated like one that was not sent, and the list of names has no
// state in either case. The form_post page differs: there the field stays, with an empty value.
TEST_F(AuthorizeTest, BlankStateIsNotSentBack) {
  for (const Overrides& overrides :
       {Overrides{{"state", "   "}, {"scope", "openid backend"}},
        Overrides{{"state", std::nullopt}, {"scope", "openid backend"}}}) {
    Browser browser(*server_);
    HttpResponse res = browser.Get(AuthorizeUrl(overrides));
    ASSERT_EQ(res.status, 302);
    const core::ResponseParams params = core::ParseQuery(Parse(res.Header("Location")).query);
    EXPECT_EQ(Keys(params),
              (std::vector<std::string>{"error", "error_description", "iss", "tenant"}));
  }
}

TEST_F(AuthorizeTest, FragmentModeCarriesTheErrorAfterTheHash) {
  Browser browser(*server_);
  HttpResponse res =
      browser.Get(AuthorizeUrl({{"response_mode", "fragment"}, {"scope", "openid backend"}}));
  ASSERT_EQ(res.status, 302);
  const ParsedLocation location = Parse(res.Header("Location"));
  EXPECT_EQ(location.base, "https://client.example/callback");
  // The query belongs to the registered URI and stays as it was, while the answer goes behind the
  // hash. That is why tenant does not appear among the names below, as it does in query mode.
  EXPECT_EQ(location.query, "tenant=7");
  const core::ResponseParams params = core::ParseQuery(location.fragment);
  EXPECT_EQ(Keys(params), (std::vector<std::string>{"error", "error_description", "iss", "state"}));
  EXPECT_EQ(Value(params, "error"), "invalid_scope");
  EXPECT_THAT(Value(params, "error_description"), HasSubstr("Invalid scope format: 'backend'."));
}

TEST_F(AuthorizeTest, FormPostModeAnswersTheSelfSubmittingForm) {
  Browser browser(*server_);
  HttpResponse res =
      browser.Get(AuthorizeUrl({{"response_mode", "form_post"}, {"scope", "openid backend"}}));
  // The browser is not redirected: the page is the answer, and its script posts the fields to the
  // client.
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Location"), "");
  // The page carries the parameters meant for the client, so it must not be stored, and no other
  // site may show it in a frame.
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_THAT(res.body, HasSubstr("<title>Submit this form</title>"));
  EXPECT_THAT(res.body, HasSubstr("document.forms[0].submit()"));
  // The action keeps the query of the registered URI; the answer's own parameters go into hidden
  // fields and so stay out of the address.
  EXPECT_THAT(
      res.body,
      HasSubstr(R"(<form method="post" action="https://client.example/callback?tenant=7">)"));
  EXPECT_THAT(res.body, HasSubstr(R"(<input type="hidden" name="error" value="invalid_scope">)"));
  EXPECT_THAT(res.body, HasSubstr(R"(name="error_description" value="Invalid scope format: )"
                                  "&apos;backend&apos;."));
  EXPECT_THAT(res.body, HasSubstr(R"(<input type="hidden" name="state" value="af0ifjsldkj">)"));
  EXPECT_THAT(res.body, Not(HasSubstr(R"(name="code")")));
  // Not inside a layout: the page is the form alone.
  EXPECT_THAT(res.body, Not(HasSubstr("csrf_token")));

  Browser noState(*server_);
  HttpResponse without = noState.Get(AuthorizeUrl(
      {{"response_mode", "form_post"}, {"scope", "openid backend"}, {"state", std::nullopt}}));
  EXPECT_THAT(without.body, HasSubstr(R"(<input type="hidden" name="state" value="">)"));
}

TEST_F(AuthorizeTest, AValidRequestWithoutAUserSessionGoesToThePasswordPage) {
  // Both ends of the allowed length; one character less or more is refused above.
  for (const std::size_t challenge : {43u, 128u}) {
    Browser browser(*server_);
    HttpResponse res =
        browser.Get(AuthorizeUrl({{"code_challenge", std::string(challenge, 'x')},
                                  {"scope", "openid  email openid backend-service:create-product"},
                                  {"acr_values", std::string(data::kAcrLevel2)},
                                  {"max_age", "300"}}));
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.Header("Location"), BaseUrl("/auth/pwd"));

    // The context is read back from the stored session, since that is all the later steps have of
    // this request.
    const core::AuthContext context = StoredContext(browser);
    EXPECT_EQ(context.ClientId, "test-client");
    EXPECT_EQ(context.RedirectURI, kRegisteredURI);
    EXPECT_EQ(context.CodeChallenge, std::string(challenge, 'x'));
    // The request had "openid" twice and a double blank. What is stored has each scope once, in
    // the order of first appearance, with single blanks.
    EXPECT_EQ(context.Scope, "openid email backend-service:create-product");
    EXPECT_EQ(context.State, "af0ifjsldkj");
    EXPECT_EQ(context.Nonce, "n-0S6_WzA2Mj");
    EXPECT_EQ(context.MaxAge, "300");
    EXPECT_EQ(context.RequestedAcrValues, data::kAcrLevel2);
    EXPECT_EQ(context.UserAgent, kChromeAgent);
    // The context keeps the address with its port, which changes from one connection to the next,
    // so only the beginning can be compared. The user session keeps the address alone.
    EXPECT_THAT(context.IpAddress, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_FALSE(context.AuthCompleted);
    // The password page redirects to the profile when there is no context, so a 200 shows that the
    // stored one is usable.
    EXPECT_EQ(browser.Get("/auth/pwd").status, 200);
  }
}

TEST_F(AuthorizeTest, ARefusedRequestIsNotStoredAndEndsTheOneInProgress) {
  // Both kinds of refusal are here: a bad address or client ends on the error page, while a bad
  // response type or scope is reported to the client. Either way the context must go.
  const Overrides refused[] = {
      {{"redirect_uri", "https://attacker.example/steal"}},
      {{"response_mode", "form_post"}, {"redirect_uri", "javascript:alert(document.cookie)"}},
      {{"client_id", "no-such-client"}},
      {{"response_type", "token"}},
      {{"scope", "backend"}},
  };
  for (const Overrides& overrides : refused) {
    SCOPED_TRACE(AuthorizeUrl(overrides));
    Browser browser(*server_);
    // A good request first puts a context into the session. Without it, the empty value below
    // would show only that nothing was ever stored.
    ASSERT_EQ(browser.Get(AuthorizeUrl({{"state", "first"}})).Header("Location"),
              BaseUrl("/auth/pwd"));
    browser.Get(AuthorizeUrl(overrides));
    EXPECT_EQ(StoredSessionValue(browser, std::string(core::kAuthContextSessionKey)), "");

    // No later step completes anything: the password page has no authorization to sign in
    // for, and no code is issued.
    EXPECT_EQ(browser.Get("/auth/pwd").Header("Location"), BaseUrl("/account/profile"));
    // The credentials are right, so what holds the sign-in back is not the password. The test
    // leaves the exact status open and asks only that the browser is not led on.
    HttpResponse signedIn =
        browser.PostForm("/auth/pwd", {{"email", kAdminEmail}, {"password", kAdminPassword}});
    EXPECT_NE(signedIn.status, 302);
    EXPECT_EQ(signedIn.Header("Location"), "");
    HttpResponse consent = browser.Get("/auth/consent");
    EXPECT_EQ(consent.status, 500);
    EXPECT_EQ(consent.Header("Location"), "");
    // In form_post mode a code would sit in the page and not in a Location, so the body is checked
    // as well.
    EXPECT_THAT(consent.body, Not(HasSubstr("name=\"code\"")));
  }
  // A refused request from a browser without a session leaves none behind.
  Browser fresh(*server_);
  fresh.Get(AuthorizeUrl({{"redirect_uri", "https://attacker.example/steal"}}));
  EXPECT_EQ(fresh.Cookie("quillora"), "");
}

TEST_F(AuthorizeTest, TheCodeGoesOnlyToARedirectUriTheClientStillHas) {
  Browser browser(*server_);
  // The sign-in is completed first, so that the address is all that can keep the consent step from
  // issuing a code.
  ASSERT_EQ(SignIn(browser, kAdminEmail).Header("Location"), BaseUrl("/auth/consent"));
  // A context that names another address (as one stored by an older version could).
  session::LoadedSession loaded = store_->New(browser.Cookie("quillora"));
  const std::string key(core::kAuthContextSessionKey);
  // Changes the stored session behind the server's back: decode the context, replace one field,
  // encode it and save it under the same key. The browser's cookie still points to this session,
  // so the next request reads the changed context.
  auto context = core::DecodeAuthContext(std::get<std::string>(loaded.session.values[key]));
  ASSERT_TRUE(context);
  context->RedirectURI = "https://attacker.example/steal";
  loaded.session.values[key] = core::EncodeAuthContext(*context);
  ASSERT_TRUE(store_->Save(loaded.session));

  HttpResponse consent = browser.Get("/auth/consent");
  // The same outcome as an unregistered address at authorize: the error page with status 200 and
  // no redirect.
  EXPECT_EQ(consent.status, 200);
  EXPECT_EQ(consent.Header("Location"), "");
  EXPECT_THAT(consent.body, HasSubstr("Unable to authorize"));
  EXPECT_THAT(consent.body, Not(HasSubstr("attacker.example")));
  // The context is removed with the refusal, so repeating the request cannot take it up again.
  EXPECT_EQ(StoredSessionValue(browser, key), "");
}

TEST_F(AuthorizeTest, NoFormPostPageForAScriptAddress) {
  const std::string script = "javascript:alert(document.cookie)//";
  // The client is added only when the lookup finds none, so the test also runs on a database that
  // already has it.
  if (auto existing = db_->GetClientByClientIdentifier("script-client"); !existing || !*existing) {
    data::Client client;
    client.ClientIdentifier = "script-client";
    client.Enabled = true;
    client.AuthorizationCodeEnabled = true;
    client.IsPublic = true;
    client.DefaultAcrLevel = data::String(data::AcrLevel::Level1);
    client.IncludeOpenIDConnectClaimsInAccessToken = "default";
    data::RedirectURI uri;
    uri.URI = script;
    // The address has to be registered. Otherwise the request would end at the redirect URI check,
    // and the page that posts to it would never come into question.
    client.RedirectURIs.push_back(uri);
    ASSERT_TRUE(db_->SaveClient(client));
  }
  const Overrides asScript = {
      {"client_id", "script-client"}, {"redirect_uri", script}, {"response_mode", "form_post"}};
  // An error for the client and a code: neither becomes a page that posts to the address.
  Browser browser(*server_);
  // A copy, because asScript itself must stay a valid request for the sign-in further down.
  Overrides badScope = asScript;
  badScope.emplace_back("scope", "backend");
  HttpResponse error = browser.Get(AuthorizeUrl(badScope));
  // A 500 and not the form: the bad scope would normally be reported to the client, but this
  // address cannot be given a form.
  EXPECT_EQ(error.status, 500);
  EXPECT_THAT(error.body, Not(HasSubstr("javascript:")));

  // Authorize and the password step accept the request, since neither builds the form. The refusal
  // comes at the consent step, when the code would have to be delivered.
  ASSERT_EQ(SignIn(browser, kAdminEmail, asScript).Header("Location"), BaseUrl("/auth/consent"));
  HttpResponse consent = browser.Get("/auth/consent");
  EXPECT_EQ(consent.status, 500);
  EXPECT_THAT(consent.body, Not(HasSubstr("javascript:")));
  EXPECT_THAT(consent.body, Not(HasSubstr("document.forms[0].submit()")));
}

// The steps share one browser and build on each other: the session starts at level 1, is raised to
// level 2, and is then too weak for level 3. Changing their order changes what each request finds.
TEST_F(AuthorizeTest, AValidUserSessionIsReusedOrSteppedUp) {
  LogCapture logs(LogCapture::Audit::On);
  Browser browser(*server_);
  ASSERT_EQ(SignIn(browser, kAdminEmail).Header("Location"), BaseUrl("/auth/consent"));
  const std::string sessionIdentifier = StoredSessionValue(browser, "SessionIdentifier");
  // The database lookups below all use this identifier, so there is no point in going on without
  // it.
  ASSERT_FALSE(sessionIdentifier.empty());

  // Sufficient: bumped for the client and straight on to consent with the session's sign-in.
  HttpResponse reused = browser.Get(AuthorizeUrl({{"state", "second"}}));
  EXPECT_EQ(reused.Header("Location"), BaseUrl("/auth/consent"));
  const core::AuthContext context = StoredContext(browser);
  auto session = db_->GetUserSessionBySessionIdentifier(sessionIdentifier);
  ASSERT_TRUE(session && *session);
  EXPECT_TRUE(context.AuthCompleted);
  // The new state shows that this is the context of the second request and not the one left by the
  // sign-in.
  EXPECT_EQ(context.State, "second");
  EXPECT_EQ(context.UserId, (*session)->UserId);
  EXPECT_EQ(context.AcrLevel, data::kAcrLevel1);
  EXPECT_EQ(context.AuthMethods, "pwd");
  // Reuse is not a new sign-in: the context takes over the time the password was given, so that a
  // maximum age still counts from there.
  EXPECT_EQ(context.AuthTime, (*session)->AuthTime);
  // Not strictly greater, because both times may fall into the same instant of the clock.
  EXPECT_GE((*session)->LastAccessed, (*session)->Started);
  EXPECT_TRUE(logs.Contains("audit: bumped_user_session"));

  // A level-2 client and a user without a one-time password: reused, raised to level 2.
  EXPECT_EQ(browser.Get(AuthorizeUrl({{"client_id", "level2-client"}})).Header("Location"),
            BaseUrl("/auth/consent"));
  EXPECT_EQ(StoredContext(browser).AcrLevel, data::kAcrLevel2);
  auto bumped = db_->GetUserSessionBySessionIdentifier(sessionIdentifier);
  ASSERT_TRUE(bumped && *bumped);
  // Three requests but two clients: the repeated request of test-client adds no second entry, and
  // level2-client adds one.
  EXPECT_EQ((*bumped)->Clients.size(), 2u);

  // Too weak for the requested level: the one-time password follows for the session's user.
  EXPECT_EQ(
      browser.Get(AuthorizeUrl({{"acr_values", std::string(data::kAcrLevel3)}})).Header("Location"),
      BaseUrl("/auth/otp"));
  // The user is carried over from the session, so the code page knows whom to ask without another
  // password. The sign-in stays incomplete until the code is given.
  const core::AuthContext stepUp = StoredContext(browser);
  EXPECT_EQ(stepUp.UserId, (*session)->UserId);
  EXPECT_FALSE(stepUp.AuthCompleted);

  // A maximum age of 0 makes every session too old.
  EXPECT_EQ(browser.Get(AuthorizeUrl({{"max_age", "0"}})).Header("Location"), BaseUrl("/auth/pwd"));
}

TEST_F(AuthorizeTest, AReusedSessionOfADisabledUserIsDeniedAtTheClient) {
  LogCapture logs(LogCapture::Audit::On);
  const data::User user = AddUser("disabled-later@example.com", true);
  Browser browser(*server_);
  // The user must still be enabled here, or the sign-in would be refused on the password page and
  // leave no session to reuse.
  ASSERT_EQ(SignIn(browser, user.Email).Header("Location"), BaseUrl("/auth/consent"));
  data::User disabled = user;
  auto stored = db_->GetUserById(user.Id);
  ASSERT_TRUE(stored && *stored);
  // Reads the row again after the sign-in, so that saving changes only Enabled and does not write
  // back the older copy from AddUser.
  disabled = **stored;
  disabled.Enabled = false;
  ASSERT_TRUE(db_->SaveUser(disabled));

  HttpResponse res = browser.Get(AuthorizeUrl());
  // The session still exists, and for an enabled user this request would go on to consent. Nobody
  // is at a form to read a message, so the refusal goes to the client as an error.
  ASSERT_EQ(res.status, 302);
  const core::ResponseParams params = core::ParseQuery(Parse(res.Header("Location")).query);
  EXPECT_EQ(Value(params, "error"), "access_denied");
  EXPECT_EQ(Value(params, "error_description"), "The user account is disabled.");
  EXPECT_TRUE(
      logs.Contains("audit: user_disabled; details: {\"userId\":" + std::to_string(user.Id) + "}"));
}

TEST_F(AuthorizeTest, PromptNoneAnswersTheClientWhereAPageWouldBeShown) {
  // Uses EXPECT because the ASSERT macros of GoogleTest cannot be used in a function that returns
  // a value. After a failure the checks that follow find no parameters and report "<absent>".
  const auto errorOf = [](const HttpResponse& res) {
    EXPECT_EQ(res.status, 302);
    return core::ParseQuery(Parse(res.Header("Location")).query);
  };
  Browser browser(*server_);
  // Both rows run before anyone signs in. "none login" is refused as an invalid request and not as
  // login_required, so the combination of values is judged before the session is looked for.
  const struct {
    const char* what;
    Overrides overrides;
    const char* error;
  } signedOut[] = {
      {"no session", {{"prompt", "none"}}, "login_required"},
      {"none with another value", {{"prompt", "none login"}}, "invalid_request"},
  };
  for (const auto& c : signedOut) {
    const core::ResponseParams params = errorOf(browser.Get(AuthorizeUrl(c.overrides)));
    EXPECT_EQ(Value(params, "error"), c.error) << c.what;
    EXPECT_EQ(Value(params, "state"), "af0ifjsldkj") << c.what;
    EXPECT_EQ(Value(params, "iss"), Issuer()) << c.what;
  }

  ASSERT_EQ(SignIn(browser, kAdminEmail).Header("Location"), BaseUrl("/auth/consent"));
  // Below the requested level: the one-time password would have to be asked for.
  const core::ResponseParams stepUp = errorOf(browser.Get(AuthorizeUrl(
      {{"prompt", "none"}, {"acr_values", std::string(data::kAcrLevel3)}, {"state", "s2"}})));
  // Not login_required, as for the browser without a session: this user is signed in, and only the
  // second step is lacking.
  EXPECT_EQ(Value(stepUp, "error"), "interaction_required");
  EXPECT_EQ(Value(stepUp, "state"), "s2");
  // A session that suffices goes on to the consent step without a page.
  EXPECT_EQ(browser.Get(AuthorizeUrl({{"prompt", "none"}})).Header("Location"),
            BaseUrl("/auth/consent"));
  // The prompt is kept in the context, so the steps after authorize can still read it.
  EXPECT_EQ(StoredContext(browser).Prompt, "none");
  // prompt=login asks for the password again, with the hint in the address field (escaped).
  EXPECT_EQ(browser.Get(AuthorizeUrl({{"prompt", "login"}, {"login_hint", "bob\"<b>@x.test"}}))
                .Header("Location"),
            BaseUrl("/auth/pwd"));
  const HttpResponse page = browser.Get("/auth/pwd");
  // A quote left as it is would end the value attribute, and the rest of the hint would become
  // markup. The admin is still signed in here, so the hint also takes precedence over the address
  // of the session's user.
  EXPECT_THAT(page.body, HasSubstr("value=\"" + HtmlEscaped("bob\"<b>@x.test") + "\""));
  // Unknown values are ignored.
  EXPECT_EQ(browser.Get(AuthorizeUrl({{"prompt", "select_account"}})).Header("Location"),
            BaseUrl("/auth/consent"));
}

}  // namespace
}  // namespace quillora::testing
