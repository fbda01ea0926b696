// The middleware chain through the real server: cross-origin rules, request identifiers, real
// client address, trailing slash, deadline and CSRF protection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>

#include <nlohmann/json.hpp>

#include "http/cookie.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends real HTTP requests to a TestServer and checks what the middleware adds, refuses or lets
// through around the handlers. A test fills TestServer::Options with origins, configuration,
// routes or a clock, starts a server from them and reads back status, headers and body. Small
// handlers under /testing/ write out what the middleware left in the request, such as its id,
// deadline or CSRF token. Where time matters, test and server share one ManualClock, which is
// moved forward instead of waited on. The CSRF tests fetch the form page first, because a post
// needs the cookie and token that come from it.
class FakeWebOrigins final : public server::WebOriginsProvider {
 public:
  // Takes a whole Result, so the same fake can play a repository that lists origins or one that
  // fails.
  explicit FakeWebOrigins(Result<std::vector<std::string>> origins)
      : origins_(std::move(origins)) {}
  // Hands out a copy and keeps the stored Result, so the answer is the same however often the
  // server asks.
  Result<std::vector<std::string>> GetAllWebOrigins() override { return origins_; }

 private:
  Result<std::vector<std::string>> origins_;
};

TestServer::Options WithOrigins(Result<std::vector<std::string>> origins) {
  TestServer::Options options;
  options.webOrigins = std::make_shared<FakeWebOrigins>(std::move(origins));
  return options;
}

TEST(CorsTest, PreflightIsAnsweredByOriginAndPath) {
  TestServer server(WithOrigins(std::vector<std::string>{"https://app.example"}));
  struct Case {
    const char* path;
    const char* origin;
    const char* method;
    // An empty string means that the request header is not sent at all.
    const char* headers;
    bool allowed;
  };
  // Two kinds of path differ here. /auth/token, /userinfo and /auth/logout accept only the origin
  // from the provider's list, while /certs and the discovery document accept origins that are not
  // listed, even "null". /admin/clients refuses a listed origin too. The lower-case "post" in the
  // first row shows that the requested method is matched without regard to case, unlike the
  // origin.
  const Case cases[] = {
      {"/auth/token", "https://app.example", "post", "content-type, x-csrf-token", true},
      {"/userinfo", "https://app.example", "GET", "", true},
      {"/auth/logout", "https://app.example", "POST", "Authorization", true},
      {"/auth/token", "https://other.example", "POST", "", false},
      {"/auth/token", "https://APP.example", "POST", "", false},   // byte for byte
      {"/auth/token/", "https://app.example", "POST", "", false},  // exact path
      {"/auth/token", "https://app.example", "DELETE", "", false},
      {"/auth/token", "https://app.example", "POST", "X-Other", false},
      {"/certs", "https://anything.example", "GET", "Accept", true},
      {"/.well-known/openid-configuration", "null", "GET", "", true},
      {"/admin/clients", "https://app.example", "GET", "", false},
  };
  for (const auto& c : cases) {
    HeaderList headers = {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}};
    if (*c.headers) {
      headers.emplace_back("Access-Control-Request-Headers", c.headers);
    }
    auto res = Fetch("OPTIONS", server.Url(c.path), headers);
    // Names the row in a failure message, since the loop runs the same expectations for all of
    // them.
    SCOPED_TRACE(std::string(c.path) + " " + c.origin + " " + c.method);
    // A refused preflight also gets 200 with an empty body. The refusal lies only in the missing
    // allow headers, which the browser acts on.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    // Expected for allowed and refused rows alike and in this order: the answer depends on these
    // three request headers, so a cache must not reuse it for a request where they differ.
    EXPECT_THAT(res.HeaderValues("Vary"), ElementsAre("Origin", "Access-Control-Request-Method",
                                                      "Access-Control-Request-Headers"));
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    if (c.allowed) {
      // The answer names the method in upper case: the first row sends "post" and must get back
      // "POST".
      std::string method = c.method;
      std::transform(method.begin(), method.end(), method.begin(), ::toupper);
      EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), method);
    }
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res.headers.Has("Access-Control-Max-Age"));
  }
  // Header names come back in canonical spelling and joined by a comma and a space, although they
  // were sent in lower case with a bare comma.
  auto res = Fetch("OPTIONS", server.Url("/auth/token"),
                   {{"Origin", "https://app.example"},
                    {"Access-Control-Request-Method", "POST"},
                    {"Access-Control-Request-Headers", "content-type,x-csrf-token"}});
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type, X-Csrf-Token");
}

TEST(CorsTest, SimpleRequestsEchoAllowedOrigins) {
  TestServer server(WithOrigins(std::vector<std::string>{"https://app.example"}));
  auto res = Get(server.Url("/certs"), {{"Origin", "https://any.example"}});
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "https://any.example");
  EXPECT_THAT(res.HeaderValues("Vary"), ::testing::Contains("Origin"));

  // No CORS permission on an admin path, even for a listed origin, yet Vary still names Origin.
  res = Get(server.Url("/admin/clients"), {{"Origin", "https://app.example"}});
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_THAT(res.HeaderValues("Vary"), ::testing::Contains("Origin"));

  res = Get(server.Url("/userinfo"), {{"Origin", "https://app.example"}});
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "https://app.example");

  // An OPTIONS request without a requested method is not a preflight: it reaches the router.
  res = Fetch("OPTIONS", server.Url("/health"), {{"Origin", "https://app.example"}});
  // The answer is the router's own: /health takes GET only, so OPTIONS gets 405 where a preflight
  // would have got 200.
  EXPECT_EQ(res.status, 405);
}

TEST(CorsTest, RepositoryFailureRefusesTheOrigin) {
  // The provider returns an error instead of a list. The middleware must then treat the origin as
  // not allowed, and must not turn the failure into a 500 or let the origin through.
  TestServer server(WithOrigins(Fail("unable to get web origins: disk on fire")));
  auto res = Fetch("OPTIONS", server.Url("/auth/token"),
                   {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));
}

TestServer::Options EchoRoutes() {
  TestServer::Options options;
  options.routes = [](http::Router& r) {
    // Returns the id as the handler sees it, so the test checks the value stored in the request
    // and not a response header.
    r.Get("/testing/request-id",
          [](http::Request& req, http::Response& res) { res.Write(req.requestId); });
  };
  return options;
}

TEST(RequestIdTest, TakesTheHeaderOrCountsUp) {
  TestServer server(EchoRoutes());
  EXPECT_EQ(Get(server.Url("/testing/request-id"), {{"X-Request-Id", "abc"}}).body, "abc");

  // Group 1 is the prefix, some text without a slash, then a slash and ten letters or digits.
  // Group 2 is the counter with at least six digits. An id such as "host/AbCdEf1234-000002" splits
  // into "host/AbCdEf1234" and 2.
  const std::regex format(R"(([^/]+/[A-Za-z0-9]{10})-(\d{6,}))");
  std::smatch first, second;
  // The bodies need named strings: the match results point into them and are read after the
  // matching is done.
  const std::string a = Get(server.Url("/testing/request-id")).body;
  const std::string b = Get(server.Url("/testing/request-id")).body;
  ASSERT_TRUE(std::regex_match(a, first, format)) << a;
  ASSERT_TRUE(std::regex_match(b, second, format)) << b;
  // Both ids come from one server, so the prefix stays the same and the counter grows by exactly
  // one. A further request between the two would break the second expectation.
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(std::stoll(second[2]), std::stoll(first[2]) + 1);
}

nlohmann::json EchoedRequest(TestServer& server, const HeaderList& headers) {
  // The /test route answers with a JSON description of the request. A body that is not JSON makes
  // parse throw, which fails the test.
  return nlohmann::json::parse(Get(server.Url("/test"), headers).body);
}

TEST(RealIpTest, UsesProxyHeadersOnlyBehindAProxy) {
  TestServer::Options options;
  options.config = {{"IsBehindAReverseProxy", "true"}};
  TestServer proxied(options);
  auto body = EchoedRequest(proxied, {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  EXPECT_EQ(body["RemoteAddr"], "203.0.113.7");
  EXPECT_EQ(body["ipWithoutPort"], "203.0.113.7");

  // All three headers are present with different values, so the result shows that True-Client-IP
  // goes before the others.
  body = EchoedRequest(proxied, {{"True-Client-IP", "2001:db8::1"},
                                 {"X-Real-IP", "198.51.100.2"},
                                 {"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(body["RemoteAddr"], "2001:db8::1");
  EXPECT_EQ(body["ipWithoutPort"], "2001:db8::1");

  body = EchoedRequest(proxied, {{"X-Real-IP", "198.51.100.2"}});
  EXPECT_EQ(body["RemoteAddr"], "198.51.100.2");

  // The first candidate present decides; an invalid one leaves the address alone.
  body = EchoedRequest(proxied, {{"X-Real-IP", "not-an-ip"}, {"X-Forwarded-For", "203.0.113.7"}});
  // The connection's own address is kept, which carries a port in RemoteAddr and none in
  // ipWithoutPort. The valid X-Forwarded-For value is not tried as a second choice.
  EXPECT_THAT(body["RemoteAddr"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(body["ipWithoutPort"], "127.0.0.1");
}

TEST(RealIpTest, IgnoresProxyHeadersOtherwise) {
  TestServer server;
  auto body = EchoedRequest(server, {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_THAT(body["RemoteAddr"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
}

// What the process writes to standard output while `body` runs.
template <class F>
std::string CapturedStdout(F&& body) {
  // Text still buffered from before must go to the old output, or it would end up in the capture.
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  // Keeps a second descriptor for the real output, from which it is restored below. Redirecting
  // the descriptor itself catches output however the process writes it.
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  body();
  // Flushes while the descriptor still points to the file. After the switch back, the buffered
  // rest would go to the real output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its file position with this stream, so after the writes it
  // stands at the end and reading has to start over.
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
    text.append(buf, n);
  }
  std::fclose(file);
  return text;
}

TEST(AccessLogTest, MasksCredentialsInTheTarget) {
  TestServer::Options options;
  options.config = {{"Logger.Router.HttpRequests.Enabled", "true"}};
  TestServer server(options);
  const std::string line = CapturedStdout([&] {
    // client%5Fsecret is client_secret with its underscore percent-encoded, so the mask has to
    // compare decoded parameter names.
    Get(
        server.Url("/health?code=c0de&client_secret=s3cret&refresh_token=r3fresh&password=pa55"
                   "&id_token_hint=h1nt&token=t0ken&client%5Fsecret=enc0ded&state=kept&x=1"));
  });
  // Only values are replaced: names stay as they were sent, including the encoded one, and state
  // and x keep their values.
  EXPECT_THAT(line, HasSubstr("\"GET http://127.0.0.1:" + std::to_string(server.Port()) +
                              "/health?code=***&client_secret=***&refresh_token=***"
                              "&password=***&id_token_hint=***&token=***"
                              "&client%5Fsecret=***&state=kept&x=1 HTTP/1.1\""));
  // Searches the whole captured output, so a secret in some other line would be found as well.
  for (const char* secret : {"c0de", "s3cret", "r3fresh", "pa55", "h1nt", "t0ken", "enc0ded"}) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

TEST(TrailingSlashTest, RoutesWithoutTheFinalSlash) {
  TestServer server;
  EXPECT_EQ(Get(server.Url("/health/")).body, "healthy");
  EXPECT_EQ(Get(server.Url("/health//")).status, 404);  // only one slash is removed
  EXPECT_EQ(Get(server.Url("/")).status, 200);          // the root path keeps its one slash
}

TEST(DeadlineTest, LateHandlerWithoutStatusGets504) {
  // The handlers hold this same clock, so they can let time pass in the middle of their own
  // request.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  TestServer::Options options;
  options.clock = clock;
  options.routes = [clock](http::Router& r) {
    r.Get("/testing/late-silent",
          [clock](http::Request&, http::Response&) { clock->Advance(std::chrono::seconds(61)); });
    r.Get("/testing/late-answered", [clock](http::Request&, http::Response& res) {
      // The time runs out before anything is written, yet an answer the handler does give must
      // stand: 200 with "done", not 504.
      clock->Advance(std::chrono::seconds(61));
      res.Write("done");
    });
    r.Get("/testing/deadline", [](http::Request& req, http::Response& res) {
      res.Write(req.deadline ? "set" : "unset");
    });
  };
  TestServer server(options);
  EXPECT_EQ(Get(server.Url("/testing/late-silent")).status, 504);
  auto answered = Get(server.Url("/testing/late-answered"));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "done");
  EXPECT_EQ(Get(server.Url("/testing/deadline")).body, "set");
}

// A server with a page that hands out the masked token and a form endpoint that accepts posts.
class CsrfTest : public ::testing::Test {
 protected:
  // Static, because it is called before the fixture is complete, and takes the clock as an
  // argument so that a second server can run on the same time.
  static TestServer::Options Options(std::shared_ptr<ManualClock> clock) {
    TestServer::Options options;
    options.clock = std::move(clock);
    options.routes = [](http::Router& r) {
      r.Get("/testing/form",
            [](http::Request& req, http::Response& res) { res.Write(server::CsrfToken(req)); });
      r.Post("/testing/form", [](http::Request&, http::Response& res) { res.Write("saved"); });
      // Lies under /static/, where the check is skipped, and reports whether a token was made for
      // the request anyway.
      r.Post("/static/testing/form", [](http::Request& req, http::Response& res) {
        res.Write(server::CsrfToken(req).empty() ? "no token" : "token");
      });
    };
    return options;
  }

  CsrfTest() : clock_(std::make_shared<ManualClock>(Start())), server_(Options(clock_)) {}

  // A fixed start makes the cookie's Expires text predictable: 10:05 plus 43200 seconds, or twelve
  // hours, gives 22:05 on the same day.
  static TimePoint Start() {
    return std::chrono::system_clock::from_time_t(1705399500);  // Tue, 16 Jan 2024 10:05:00 GMT
  }

  // Visits the form page: the cookie to send back and the token for the hidden field.
  std::pair<std::string, std::string> Visit() {
    auto res = Get(server_.Url("/testing/form"));
    const std::string setCookie = res.Header("Set-Cookie");
    // Keeps only the part before the first semicolon, as a browser would send it back:
    // "name=value; Max-Age=43200" becomes "name=value".
    return {setCookie.substr(0, setCookie.find(';')), res.body};
  }

  // Has to stay declared before server_, whose initialiser already uses it. Members are set up in
  // declaration order, not in the order of the constructor's list.
  std::shared_ptr<ManualClock> clock_;
  TestServer server_;
};

TEST_F(CsrfTest, CookieCarriesTheSecretWithTheAgreedAttributes) {
  auto res = Get(server_.Url("/testing/form"));
  const std::string cookie = res.Header("Set-Cookie");
  EXPECT_THAT(cookie, ::testing::StartsWith(std::string(server::kCsrfCookieName) + "="));
  EXPECT_THAT(cookie, HasSubstr("; Max-Age=43200"));
  EXPECT_THAT(cookie, HasSubstr("; Expires=Tue, 16 Jan 2024 22:05:00 GMT"));
  EXPECT_THAT(cookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("; SameSite=Lax"));
  EXPECT_THAT(cookie, Not(HasSubstr("Secure")));
  EXPECT_THAT(cookie, Not(HasSubstr("Path=")));
  EXPECT_THAT(cookie, Not(HasSubstr("Domain=")));
  EXPECT_THAT(res.HeaderValues("Vary"), ::testing::Contains("Cookie"));
  // The page body is the token itself. Its Base64 text must decode to 64 bytes, the length the
  // check later asks of a posted token.
  auto token = security::Base64Decode(res.body);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
}

TEST_F(CsrfTest, ValidCookieIsKeptAndTokensAreFreshlyMasked) {
  auto [cookie, token] = Visit();
  // The cookie still holds, so no new one is set. The token differs although the secret behind it
  // is the same, so tokens cannot be compared as plain text.
  auto again = Get(server_.Url("/testing/form"), {{"Cookie", cookie}});
  EXPECT_FALSE(again.headers.Has("Set-Cookie"));
  EXPECT_NE(again.body, token);
}

TEST_F(CsrfTest, PostWithTokenInHeaderOrFieldPasses) {
  auto [cookie, token] = Visit();
  auto res = Post(server_.Url("/testing/form"), "", {{"Cookie", cookie}, {"X-CSRF-Token", token}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "saved");
  EXPECT_THAT(res.HeaderValues("Vary"), ::testing::Contains("Cookie"));

  // Base64 may contain "+", "/" and "=". Without the escaping, a "+" in a form body would be read
  // as a space and the token would not match.
  res = Post(server_.Url("/testing/form"),
             std::string(server::kCsrfFieldName) + "=" + QueryEscape(token) + "&name=x",
             {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "saved");
}

TEST_F(CsrfTest, PostWithoutOrWithWrongTokenIs403) {
  auto [cookie, token] = Visit();
  // The second visit sends no cookie, so it gets a secret of its own. Its token is well formed but
  // does not belong to the first cookie.
  auto [otherCookie, otherToken] = Visit();
  const std::string notFound = "Forbidden - CSRF token not found in request\n";
  const std::string invalid = "Forbidden - CSRF token invalid\n";
  struct Case {
    HeaderList headers;
    std::string body;
  };
  // A token that is absent, is not Base64 or has the wrong length counts as not found; "short"
  // decodes to 5 bytes instead of 64. A token of the right form that does not fit the cookie's
  // secret is invalid, whether it came in the header or in the form field.
  const std::vector<std::pair<Case, std::string>> cases = {
      {{{{"Cookie", cookie}}, ""}, notFound},
      {{{{"Cookie", cookie}, {"X-CSRF-Token", "not base64!"}}, ""}, notFound},
      {{{{"Cookie", cookie}, {"X-CSRF-Token", security::Base64Encode("short")}}, ""}, notFound},
      {{{{"Cookie", cookie}, {"X-CSRF-Token", otherToken}}, ""}, invalid},
      {{{{"X-CSRF-Token", token}}, ""}, invalid},  // no cookie: a fresh secret is made
      {{{{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
        std::string(server::kCsrfFieldName) + "=" + QueryEscape(otherToken)},
       invalid},
  };
  for (const auto& [c, expected] : cases) {
    auto res = Post(server_.Url("/testing/form"), c.body, c.headers);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, expected);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(CsrfTest, CookieFromAnotherKeyOrTooOldIsReplaced) {
  auto [cookie, token] = Visit();
  // Both servers run on the same clock, so the authentication key is the only difference that can
  // make the cookie fail.
  TestServer::Options other = Options(clock_);
  other.settings.sessionAuthenticationKey = "another-key";
  TestServer otherServer(other);
  auto res =
      Post(otherServer.Url("/testing/form"), "", {{"Cookie", cookie}, {"X-CSRF-Token", token}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Forbidden - CSRF token invalid\n");
  // The unreadable cookie is replaced by one with a fresh secret, which the old token cannot
  // match. This is why the message says invalid and not missing.
  EXPECT_TRUE(res.headers.Has("Set-Cookie"));

  // One second past the cookie's 43200 seconds. The test sends the old cookie by hand, so the
  // refusal has to come from the server's own check of its age and not from a browser dropping it.
  clock_->Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  res = Post(server_.Url("/testing/form"), "", {{"Cookie", cookie}, {"X-CSRF-Token", token}});
  EXPECT_EQ(res.status, 403);
  EXPECT_TRUE(res.headers.Has("Set-Cookie"));
}

TEST_F(CsrfTest, ExemptPathsSkipTheCheck) {
  auto res = Post(server_.Url("/static/testing/form"), "");
  EXPECT_EQ(res.status, 200);
  // Exempt paths are left out altogether: no token is made and no cookie is set, not merely the
  // refusal dropped.
  EXPECT_EQ(res.body, "no token");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  // The bearer-token endpoint answers for itself: no token, so 401 rather than a CSRF refusal.
  res = Post(server_.Url("/userinfo"), "");
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  // The token endpoint answers for itself: without a repository, a JSON server error.
  res = Post(server_.Url("/auth/token"), "");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, ::testing::HasSubstr("\"error\":\"server_error\""));
  // No handler there yet, but the check does not stand in the way.
  // The callback answers for itself: without settings in this server, an internal error.
  EXPECT_EQ(Post(server_.Url("/auth/callback"), "").status, 500);
  EXPECT_EQ(Post(server_.Url("/static/x"), "").status, 405);
}

TEST_F(CsrfTest, RoutingAnswersComeBeforeTheCheck) {
  // Sent without a token. A 403 here would mean that the check ran before the router had found out
  // that no handler takes the request.
  auto res = Fetch("PUT", server_.Url("/health"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.HeaderValues("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(Post(server_.Url("/nope"), "").status, 404);
}

}  // namespace
}  // namespace quillora::testing
