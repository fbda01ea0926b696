// Rendered pages and the two error answers through the real server on a real SQLite database:
// the home, not-found and unauthorized pages, the values every page receives, the HTML error
// page, the JSON error body and live template editing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/token/jwt_token.hpp"
#include "data/database.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Requests rendered pages and error answers from a running server and compares status, headers,
// HTML, JSON and log text. PagesTest seeds a database, and its Start launches the server with
// extra routes under /testing/ that call the route wrappers and renderTemplate directly. Start has
// to run before a request is sent or srv() is used. Tests that need their own templates make a
// TemplateCopy and pass its directory as TemplateDir. The token record in jwtInfo_ is read on each
// request for a test page, so a test can change it between requests.
constexpr const char* kAppName = "Pages & Co";

std::string SourceDir() {
  // The variable wins when it is set and not empty. Otherwise the path of this source file is cut
  // before /tests/integration/, so /src/app/tests/integration/pages_test.cpp gives /src/app.
  if (const char* dir = std::getenv("QUILLORA_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/integration/"));
}

std::shared_ptr<data::Database> SeededSqlite() {
  std::shared_ptr<data::Database> shared = testing::OpenTestDatabase();

  data::Settings s;
  // The ampersand in the name lets the page tests see whether it is escaped: the HTML must read
  // "Pages &amp; Co".
  s.AppName = kAppName;
  s.Issuer = "http://127.0.0.1";
  s.UITheme = "dracula";
  s.SessionAuthenticationKey = std::string(64, 'a');
  s.SessionEncryptionKey = std::string(32, 'b');
  s.AESEncryptionKey = std::string(32, 'c');
  EXPECT_TRUE(shared->SaveSettings(s));

  data::User user;
  user.Enabled = true;
  // The token tests put this value in the sub claim; it is how a signed-in user is found. The
  // email and names below appear in their expected text.
  user.Subject = "4a5e5d8c-sub";
  user.Email = "ann@example.com";
  user.GivenName = "Ann";
  user.FamilyName = "Lee";
  auto saved = shared->SaveUser(user);
  EXPECT_TRUE(saved) << saved.error().Message();
  return shared;
}

// A copy of the built-in templates that a test may edit while the server runs.
class TemplateCopy {
 public:
  TemplateCopy() {
    char tmpl[] = "/tmp/quillora-pages-XXXXXX";
    // mkdtemp fills in the name inside tmpl and returns a pointer to it, so the string has to take
    // its copy before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
    fs::copy(fs::path(SourceDir()) / "web" / "templates", dir_, fs::copy_options::recursive);
  }
  ~TemplateCopy() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  void Write(const std::string& rel, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the next request already
    // sees the whole text.
    std::ofstream(fs::path(dir_) / rel, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(fs::path(dir_) / rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
};

// Routes through which a test reaches the Server's answering functions directly.
class PagesTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> config = {}) {
    TestServer::Options options;
    options.database = db_;
    options.config = std::move(config);
    // The routes call back into this fixture on every request. That holds because the fixture owns
    // the server and outlives it.
    options.routes = [this](http::Router& r) { AddRoutes(r); };
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  void AddRoutes(http::Router& r) {
    // Handler failures, answered by the route wrappers (built per request: the server does
    // not exist yet while its routes are added).
    r.Get("/testing/boom", [this](http::Request& req, http::Response& res) {
      // The handler only returns the failure. PageRoute has to turn it into the error page and the
      // log line.
      server::PageRoute(srv(), [](http::Request&, http::Response&) -> Status {
        return Fail("unable to reach the mail server: refused");
      })(req, res);
    });
    r.Get("/testing/json-error", [this](http::Request& req, http::Response& res) {
      server::JsonRoute(srv(), [](http::Request& req, http::Response& res) -> Status {
        // The kind parameter picks the outcome: "none" succeeds, "validation" and "wrapped" give
        // validation errors, and any other value keeps the plain error below, which is answered as
        // a 500.
        const std::string kind = req.query.Get("kind");
        if (kind == "none") {
          server::SendJsonSuccess(res);
          return {};
        }
        Error err("unable to load the client: disk <full> & gone");
        if (kind == "validation") {
          err = Error::Validation("invalid_request", "The <b>scope</b> & more is invalid.");
        } else if (kind == "wrapped") {
          // Wrapping adds context around a validation error. The client must still get 400 and the
          // inner text "Plain refusal.", not the added words.
          err = Error::Validation("", "Plain refusal.").Wrap("unable to validate");
        }
        return Fail(err);
      })(req, res);
    });
    r.Get("/testing/status", [this](http::Request& req, http::Response& res) {
      server::render::Data data;
      // The status travels to renderTemplate as text inside the page data, so a value that is not
      // a number can be tried as well.
      data.set("_httpStatus", req.query.Get("s"));
      if (auto rendered =
              srv().renderTemplate(res, req, server::kNoMenuLayout, "/index.html", std::move(data));
          !rendered) {
        srv().internalServerError(res, req, rendered.error());
      }
    });
    // Renders a page with the context a test asks for; the page comes from a TemplateDir copy.
    auto page = [this](http::Request& req, http::Response& res) {
      // A set jwtInfo_ goes before the bad parameter, so a test that wants the wrong type has to
      // clear it first.
      if (jwtInfo_) {
        req.context.Set<core::JwtInfo>(std::string(server::kJwtInfoKey), *jwtInfo_);
      } else if (req.query.Get("bad") == "1") {
        // Puts a string under the key where a JwtInfo belongs, to reach the branch that reports a
        // value of the wrong type.
        req.context.Set<std::string>(std::string(server::kJwtInfoKey), "not a record");
      }
      if (auto rendered = srv().renderTemplate(res, req, server::kNoMenuLayout,
                                               "/" + req.query.Get("page"), {});
          !rendered) {
        srv().internalServerError(res, req, rendered.error());
      }
    };
    r.Get("/testing/page", page);
    // The same page also takes posts, so the CSRF test can send its form back to where it came
    // from.
    r.Post("/testing/page", page);
  }

  server::Server& srv() { return server_->Server(); }

  std::shared_ptr<data::Database> db_ = SeededSqlite();
  std::optional<core::JwtInfo> jwtInfo_;
  // Declared last and therefore destroyed first: the server is gone before the database and the
  // token record that its handlers use.
  std::unique_ptr<TestServer> server_;
};

// Every href and src of a page: links stay on the site and assets come from /static.
std::vector<std::string> Links(const std::string& html) {
  // Matches only values in double quotes; group 1 is the address without them. The iterator keeps
  // a pointer to the expression, so this must outlive the loop.
  static const std::regex kAttr(R"re(\b(?:href|src)="([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kAttr);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(PagesTest, HomePageShowsTheSettingsAndLoadsOnlyLocalAssets) {
  Start();
  auto res = Get(server_->Url("/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(res.body, AllOf(HasSubstr("<title>Pages &amp; Co</title>"),
                              HasSubstr("data-theme=\"dracula\""), HasSubstr("<!-- version: ")));
  EXPECT_THAT(res.body, Not(HasSubstr("Pages & Co")));  // escaped everywhere
  // No page may be framed by another site.
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(res.Header("Strict-Transport-Security"), "") << "only under TLS";

  const auto links = Links(res.body);
  ASSERT_FALSE(links.empty());
  bool stylesheet = false;
  for (const auto& link : links) {
    EXPECT_THAT(link, StartsWith("/")) << link;
    // An address that starts with two slashes also passes the check above, but a browser takes it
    // as another host.
    EXPECT_THAT(link, Not(StartsWith("//"))) << link;
    // Looking backwards from position 0 can match only at the start, so this is a prefix test.
    // Each asset is then fetched, which catches links to files that do not exist.
    if (link.rfind("/static/", 0) == 0) {
      EXPECT_EQ(Get(server_->Url(link)).status, 200) << link;
      stylesheet = stylesheet || link == "/static/main.css";
    }
  }
  EXPECT_TRUE(stylesheet);
}

TEST_F(PagesTest, UnmatchedPathsGetTheNotFoundPageForEveryMethod) {
  Start();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // A POST without a CSRF token is not refused: no handler would run for it.
    auto res = Fetch(method, server_->Url("/nope"));
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8") << method;
    EXPECT_THAT(res.body, HasSubstr("<title>Pages &amp; Co - Not found</title>")) << method;
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY") << method;
  }
}

TEST_F(PagesTest, UnauthorizedPageAnswers401) {
  Start();
  auto res = Get(server_->Url("/unauthorized"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(res.body, HasSubstr("<title>Pages &amp; Co - Unauthorized</title>"));
}

TEST_F(PagesTest, InternalServerErrorShowsAndLogsTheRequestId) {
  Start();
  // Has to exist before the request, or the log line would be written without being captured.
  LogCapture capture;
  auto res = Get(server_->Url("/testing/boom"), {{"X-Request-Id", "abc"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  // The id sent with the request appears on the page and in the log, which lets a user's report be
  // matched to the logged cause.
  EXPECT_THAT(res.body, AllOf(HasSubstr("Server error"), HasSubstr(">abc</code>")));
  EXPECT_THAT(res.body, Not(HasSubstr("mail server")));  // the cause stays in the log
  EXPECT_THAT(capture.Text(),
              HasSubstr("ERR unable to reach the mail server: refused request-id=abc"));
}

TEST_F(PagesTest, InternalServerErrorFallsBackToTextWithoutTheErrorPage) {
  TemplateCopy templates;
  // Without error.html the error page itself cannot be rendered, so the server has to fall back to
  // plain text and name that second failure.
  fs::remove(fs::path(templates.Dir()) / "error.html");
  Start({{"TemplateDir", templates.Dir()}});
  auto res = Get(server_->Url("/testing/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body,
            "unable to render the error page: unable to render template: template /error.html "
            "not found\n");
}

TEST_F(PagesTest, HttpStatusFromThePageData) {
  Start();
  LogCapture capture;
  auto teapot = Get(server_->Url("/testing/status?s=418"));
  EXPECT_EQ(teapot.status, 418);
  EXPECT_THAT(teapot.body, HasSubstr("<title>Pages &amp; Co</title>"));

  auto bad = Get(server_->Url("/testing/status?s=teapot"), {{"X-Request-Id", "st-1"}});
  EXPECT_EQ(bad.status, 500);
  // The answer must be the error page alone, with nothing of the index page that was to be
  // rendered.
  EXPECT_THAT(bad.body, AllOf(HasSubstr("Server error"), Not(HasSubstr("Discovery document"))));
  EXPECT_THAT(capture.Text(), HasSubstr("unable to cast _httpStatus to int request-id=st-1"));
}

TEST_F(PagesTest, JsonErrorBodies) {
  Start();
  LogCapture capture;
  struct Case {
    std::string kind;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"validation", 400,
       R"({"error":"invalid_request","error_description":"The \u003cb\u003escope\u003c/b\u003e )"
       R"(\u0026 more is invalid."})"
       "\n"},
      {"wrapped", 400,
       R"({"error":"","error_description":"Plain refusal."})"
       "\n"},
      {"other", 500,
       R"({"error":"server_error","error_description":"An unexpected server error has )"
       R"(occurred. For additional information, refer to the server logs. Request Id: abc"})"
       "\n"},
      {"none", 200, "{\"Success\":true}\n"},
  };
  for (const auto& c : cases) {
    auto res = Get(server_->Url("/testing/json-error?kind=" + c.kind), {{"X-Request-Id", "abc"}});
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(res.Header("Content-Type"), "application/json") << c.kind;
    EXPECT_EQ(res.body, c.body) << c.kind;
  }
  // Only the unexpected error is logged, with its own text.
  const std::string lines = capture.Text();
  EXPECT_THAT(lines, HasSubstr("ERR unable to load the client: disk <full> & gone request-id=abc"));
  // "Plain refusal." is a validation error: it is told to the client and leaves no trace in the
  // log.
  EXPECT_THAT(lines, Not(HasSubstr("refusal")));
}

TEST_F(PagesTest, TemplateDirEditsShowWithoutARestart) {
  TemplateCopy templates;
  Start({{"TemplateDir", templates.Dir()}});
  // Shows that the marker is not there yet and also makes the server use the template once, so a
  // copy it kept from this request would fail the check after the edit.
  EXPECT_THAT(Get(server_->Url("/")).body, Not(HasSubstr("edited-marker")));

  std::string index = templates.Read("index.html");
  const auto body = index.find("{{$body}}");
  ASSERT_NE(body, std::string::npos);
  // The opening tag {{$body}} is 9 characters long, so the paragraph lands right behind it, inside
  // the block. The assertion above keeps a missing tag from producing a wrong position.
  index.insert(body + 9, "<p>edited-marker</p>");
  templates.Write("index.html", index);
  auto res = Get(server_->Url("/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("<p>edited-marker</p>"));
}

// Sets the result of the signature check directly, so a forged token needs only false here and no
// signing or key.
core::JwtToken Token(bool signatureValid, nlohmann::json claims) {
  core::JwtToken token;
  token.TokenBase64 = "header.payload.signature";
  token.SignatureIsValid = signatureValid;
  token.Claims = std::move(claims);
  return token;
}

TEST_F(PagesTest, SignedInUserAndAdminFlagComeFromTheConsoleTokens) {
  TemplateCopy templates;
  // Prints two pairs of brackets, the first with email and full name of the user, the second with
  // the word admin. An anonymous visitor therefore gives "[][]".
  templates.Write("whoami.html",
                  "{{$title}}who{{/title}}{{$body}}<p id=\"who\">[{{#loggedInUser}}{{Email}}|"
                  "{{FullName}}{{/loggedInUser}}][{{#isAdmin}}admin{{/isAdmin}}]</p>{{/body}}");
  Start({{"TemplateDir", templates.Dir()}});

  const nlohmann::json adminScope = {{"scope", "openid authserver:admin-website"}};
  const nlohmann::json accountScope = {{"scope", "openid authserver:manage-account"}};
  const nlohmann::json ann = {{"sub", "4a5e5d8c-sub"}};
  struct Case {
    const char* name;
    // nullopt means no token record in the request at all, unlike a record whose tokens are empty.
    std::optional<core::JwtInfo> info;
    std::string shown;
  };
  auto info = [](std::optional<core::JwtToken> id, std::optional<core::JwtToken> access) {
    core::JwtInfo i;
    i.IdToken = std::move(id);
    i.AccessToken = std::move(access);
    return i;
  };
  // User and admin flag are decided separately: the identity token names the user and the access
  // token's scope gives admin. So an access token alone yields "[][admin]", and the account scope
  // yields a user without admin. Tokens whose signature is not valid yield neither.
  const std::vector<Case> cases = {
      {"anonymous", std::nullopt, "[][]"},
      {"admin", info(Token(true, ann), Token(true, adminScope)),
       "[ann@example.com|Ann Lee][admin]"},
      {"account scope only", info(Token(true, ann), Token(true, accountScope)),
       "[ann@example.com|Ann Lee][]"},
      {"forged tokens", info(Token(false, ann), Token(false, adminScope)), "[][]"},
      {"unknown subject", info(Token(true, {{"sub", "nobody"}}), std::nullopt), "[][]"},
      {"no sub claim", info(Token(true, nlohmann::json::object()), std::nullopt), "[][]"},
      {"no id token", info(std::nullopt, Token(true, adminScope)), "[][admin]"},
  };
  static const std::regex kWho(R"re(<p id="who">([^<]*)</p>)re");
  for (const auto& c : cases) {
    // The page route reads this member during the request below, so one server can serve all the
    // rows.
    jwtInfo_ = c.info;
    auto res = Get(server_->Url("/testing/page?page=whoami.html"));
    EXPECT_EQ(res.status, 200) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.body, m, kWho)) << c.name;
    EXPECT_EQ(m[1], c.shown) << c.name;
  }

  // Needed because the last row left a record here, which the route would use instead of the bad
  // value.
  jwtInfo_.reset();
  LogCapture capture;
  auto wrongType = Get(server_->Url("/testing/page?page=whoami.html&bad=1"));
  EXPECT_EQ(wrongType.status, 500);
  EXPECT_THAT(capture.Text(), HasSubstr("is not a token information record"));
}

TEST_F(PagesTest, CsrfFieldAndLeftPanelPicture) {
  TemplateCopy templates;
  // auth_pwd.html is one of the pages that get the left-panel picture.
  templates.Write("auth_pwd.html",
                  "{{$title}}t{{/title}}{{$body}}<form>{{{csrfField}}}</form>"
                  "<img id=\"left\" src=\"{{leftPanelImage}}\">{{/body}}");
  Start({{"TemplateDir", templates.Dir()}});

  auto res = Get(server_->Url("/testing/page?page=auth_pwd.html"));
  ASSERT_EQ(res.status, 200) << res.body;
  // 86 Base64 characters and two equal signs are the encoding of exactly 64 bytes, the length of a
  // CSRF token.
  static const std::regex kField(
      R"re(<form><input type="hidden" name="csrf_token" value="([A-Za-z0-9+/]{86}==)"></form>)re");
  std::smatch field;
  ASSERT_TRUE(std::regex_search(res.body, field, kField)) << res.body;

  // The field carries a token the CSRF check accepts.
  const std::string setCookie = res.Header("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // Uses the cookie from the same response as the field, because a token is accepted only with the
  // cookie whose secret it was made from.
  auto posted = Post(server_->Url("/testing/page?page=auth_pwd.html"),
                     std::string(server::kCsrfFieldName) + "=" + QueryEscape(field[1].str()),
                     {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(posted.status, 200) << posted.body;

  static const std::regex kImage(
      R"re(<img id="left" src="(/static/images/left-panel/img[0-9]+\.(jpg|png))">)re");
  std::smatch image;
  ASSERT_TRUE(std::regex_search(res.body, image, kImage)) << res.body;
  // The picture may differ from one request to the next, so the test fetches the one it was given
  // and checks that the file exists.
  EXPECT_EQ(Get(server_->Url(image[1].str())).status, 200);

  // Other pages get no picture.
  templates.Write("other.html", "{{$body}}[{{leftPanelImage}}]{{/body}}");
  // The value is empty on such a page, so nothing stands between the brackets.
  EXPECT_THAT(Get(server_->Url("/testing/page?page=other.html")).body, HasSubstr("[]"));
}

}  // namespace
}  // namespace quillora::testing
