// A seeded database with test clients, the real server over it, and a cookie-keeping client
// that walks the sign-in pages like a browser.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/client_response.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/session_middleware.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {

// The seed gives the administrator these credentials. AddUser reuses the password, so SignIn works
// for its enabled users as well.
inline constexpr const char* kAdminEmail = "admin@quillora.local";
inline constexpr const char* kAdminPassword = "Adm1n-passw0rd-for-tests";
// Has a query of its own, so response parameters must be added to an existing query, and the whole
// must be encoded when it is sent as a parameter.
inline constexpr const char* kRegisteredURI = "https://client.example/callback?tenant=7";
inline constexpr const char* kChromeAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
// For a Browser that must differ from the default Chrome one.
inline constexpr const char* kFirefoxAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
// 43 characters, the shortest code challenge allowed.
inline constexpr const char* kCodeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The seed (administrator, settings, keys) plus what the tests sign in to: the resource
// "backend-service" with the permission "create-product", and clients named after what sets
// them apart. Seeding generates RSA keys, so it happens once per process.
inline std::shared_ptr<data::Database> SeededAuthDatabase() {
  // A function-local static: the lambda runs on the first call and later calls share the result.
  // Changes made by one test therefore stay visible to the others in the process. If the lambda
  // throws, the next call runs it again.
  static std::shared_ptr<data::Database> db = [] {
    // Configuration comes before seed(), so the administrator's e-mail and password are in place
    // when the seed runs. The lookup finds no value for any name.
    config::InitConfig([](const std::string&) { return std::optional<std::string>(); },
                       [] { return false; });
    config::SetForTesting("Admin.Email", kAdminEmail);
    config::SetForTesting("Admin.Password", kAdminPassword);
    auto opened = OpenTestDatabase();
    // Throws because a fatal assertion cannot be used in a function that returns a value, and no
    // test could work on a half-seeded database.
    if (auto seeded = opened->seed(); !seeded) {
      throw std::runtime_error(seeded.error().Message());
    }
    data::Resource resource;
    resource.ResourceIdentifier = "backend-service";
    resource.Description = "Backend service";
    EXPECT_TRUE(opened->SaveResource(resource));
    data::Permission permission;
    permission.PermissionIdentifier = "create-product";
    permission.Description = "Create products";
    // The resource must be saved first, so that its Id refers to a stored row.
    permission.ResourceId = resource.Id;
    EXPECT_TRUE(opened->SavePermission(permission));

    const auto addClient = [&](const std::string& identifier, bool enabled, bool codeFlow,
                               data::AcrLevel level) {
      data::Client client;
      client.ClientIdentifier = identifier;
      client.Description = "Test client";
      client.Enabled = enabled;
      client.AuthorizationCodeEnabled = codeFlow;
      client.IsPublic = true;
      client.DefaultAcrLevel = data::String(level);
      client.IncludeOpenIDConnectClaimsInAccessToken = "default";
      // With two registered URIs, the redirect_uri of a request has to be looked up among several.
      for (const char* uri : {kRegisteredURI, "https://client.example/other"}) {
        data::RedirectURI r;
        r.URI = uri;
        client.RedirectURIs.push_back(r);
      }
      EXPECT_TRUE(opened->SaveClient(client));
    };
    // The base case. Apart from its name, each client below differs from it in one argument, so a
    // different outcome can be traced to that setting.
    addClient("test-client", true, true, data::AcrLevel::Level1);
    addClient("level2-client", true, true, data::AcrLevel::Level2);
    addClient("level3-client", true, true, data::AcrLevel::Level3);
    addClient("disabled-client", false, true, data::AcrLevel::Level1);
    addClient("no-code-client", true, false, data::AcrLevel::Level1);
    return opened;
  }();
  return db;
}

// Keeps the cookies the server sets and sends them back, and the CSRF field of the last page.
class Browser {
 public:
  // Holds the server by reference, so the server must outlive the browser.
  Browser(TestServer& server, std::string userAgent = kChromeAgent)
      : server_(server), userAgent_(std::move(userAgent)) {}

  // Inside the class, plain Get names this member, hence the qualified call. Redirects are not
  // followed: the caller sees the 302 and its Location.
  HttpResponse Get(const std::string& pathOrUrl) {
    return Keep(testing::Get(Url(pathOrUrl), Headers()));
  }

  // Posts the form with the CSRF field of the page last fetched.
  HttpResponse PostForm(const std::string& path, core::ResponseParams fields) {
    // Empty until a fetched page has held the field, so fetch the form before posting it.
    fields.emplace_back("csrf_token", csrfToken_);
    HeaderList headers = Headers();
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Keep(testing::Post(Url(path), core::FormEncode(fields), headers));
  }

  // A page script's JSON call, with the CSRF token of the page last fetched in X-CSRF-Token.
  HttpResponse PostJson(const std::string& path, const std::string& body) {
    HeaderList headers = Headers();
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    headers.emplace_back("X-CSRF-Token", csrfToken_);
    return Keep(testing::Post(Url(path), body, headers));
  }

  // Together with SetCookie this edits the jar directly, to lose or plant a session without a
  // response from the server.
  void DropCookie(const std::string& name) { cookies_.erase(name); }
  void SetCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }

  // Returns an empty string for an unknown name. Keep never stores an empty value, so a cookie
  // from the server cannot be confused with a missing one.
  std::string Cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    return it == cookies_.end() ? "" : it->second;
  }

 private:
  // Lets a full URL, such as a Location header, be fetched as it stands. Only the prefix "http" is
  // tested, so paths should begin with a slash.
  std::string Url(const std::string& pathOrUrl) const {
    return pathOrUrl.rfind("http", 0) == 0 ? pathOrUrl : server_.Url(pathOrUrl);
  }

  HeaderList Headers() const {
    HeaderList headers{{"User-Agent", userAgent_}};
    std::string cookie;
    for (const auto& [name, value] : cookies_) {
      // Puts the separator before every pair but the first, giving "a=1; b=2".
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    }
    if (!cookie.empty()) {
      headers.emplace_back("Cookie", cookie);
    }
    return headers;
  }

  // Every response passes through here, redirects and errors included, so cookies set along the
  // way are not lost.
  HttpResponse Keep(HttpResponse res) {
    for (const std::string& setCookie : res.HeaderValues("Set-Cookie")) {
      const auto eq = setCookie.find('=');
      const std::string name = setCookie.substr(0, eq);
      // In "quillora=abc; Path=/" the equals sign is at 8 and the semicolon at 12, so 12 - 8 - 1 =
      // 3 characters are taken. With no semicolon, find returns npos, the length is huge and
      // substr stops at the end of the string.
      const std::string value = setCookie.substr(eq + 1, setCookie.find(';') - eq - 1);
      // A server deletes a cookie by sending it expired or empty. Storing it instead would send a
      // dead session back.
      if (value.empty() || setCookie.find("Max-Age=0") != std::string::npos) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
    }
    // Matches only when value directly follows name in the markup, so a template that reorders
    // these attributes breaks every post. Static, so the pattern is compiled once.
    static const std::regex field(R"re(name="csrf_token" value="([^"]*)")re");
    // A page without the field leaves the earlier token in place.
    if (std::smatch m; std::regex_search(res.body, m, field)) {
      csrfToken_ = m[1];
    }
    return res;
  }

  TestServer& server_;
  std::string userAgent_;
  std::map<std::string, std::string> cookies_;
  std::string csrfToken_;
};

// Gives each test its own server and session store over the database shared by the process. The
// test keeps hold of the store it hands to the server, so it can look into the sessions behind a
// browser's cookie.
class AuthFlowTest : public ::testing::Test {
 protected:
  // The in-class initializers of clock_ and db_ have already run here. The store must be made
  // before the server options that take it.
  AuthFlowTest() {
    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    store_ = std::shared_ptr<session::DatabaseSessionStore>(
        std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_)));
    TestServer::Options options;
    options.database = db_;
    options.sessionStore = store_;
    options.clock = clock_;
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  // An authorization request of "test-client" that passes every check; each override replaces
  // a parameter, and an override without a value removes it.
  std::string AuthorizeUrl(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> params = {
        {"client_id", "test-client"},
        {"redirect_uri", kRegisteredURI},
        {"response_type", "code"},
        {"code_challenge_method", "S256"},
        {"code_challenge", kCodeChallenge},
        {"scope", "openid email backend-service:create-product"},
        {"state", "af0ifjsldkj"},
        {"nonce", "n-0S6_WzA2Mj"},
    };
    // An override without a value stays in the list and is skipped when the query is built:
    // {"state", nullopt} yields a request with no state. An unknown name is appended, and of two
    // overrides for one name the later wins.
    for (const auto& [name, value] : overrides) {
      bool replaced = false;
      for (auto& p : params) {
        if (p.first == name) {
          p.second = value;
          replaced = true;
        }
      }
      if (!replaced) {
        params.emplace_back(name, value);
      }
    }
    core::ResponseParams query;
    for (const auto& [name, value] : params) {
      if (value) {
        query.emplace_back(name, *value);
      }
    }
    return "/auth/authorize?" + core::FormEncode(query);
  }

  std::string BaseUrl(const std::string& path) const { return server_->Url(path); }

  // The authorization context kept for the browser, read from the stored HTTP session.
  core::AuthContext StoredContext(const Browser& browser) {
    // Loads the session from the cookie's value without sending a request, so looking does not use
    // up anything kept for the next page.
    session::LoadedSession loaded = store_->New(browser.Cookie("quillora"));
    EXPECT_FALSE(loaded.error);
    auto it = loaded.session.values.find(std::string(core::kAuthContextSessionKey));
    if (it == loaded.session.values.end()) {
      // A function that returns a value cannot use ASSERT, so this records the failure and the
      // test goes on with an empty context.
      ADD_FAILURE() << "no authorization context in the session";
      return {};
    }
    auto decoded = core::DecodeAuthContext(std::get<std::string>(it->second));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : core::AuthContext{};
  }

  // An empty result can mean a missing key, a value that is not text or an empty text.
  std::string StoredSessionValue(const Browser& browser, const std::string& key) {
    session::LoadedSession loaded = store_->New(browser.Cookie("quillora"));
    auto it = loaded.session.values.find(key);
    if (it == loaded.session.values.end()) {
      return "";
    }
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? *text : "";
  }

  // A user of its own for a test that changes it; the password is kAdminPassword.
  data::User AddUser(const std::string& email, bool enabled, bool otpEnabled = false) {
    data::User user;
    user.Enabled = enabled;
    // Derived from the e-mail address. Users stay in the shared database after the test, so each
    // test needs an address of its own.
    user.Subject = "subject-" + email;
    user.Email = email;
    user.OTPEnabled = otpEnabled;
    user.PasswordHash = *security::HashPassword(kAdminPassword);
    EXPECT_TRUE(db_->SaveUser(user));
    return user;
  }

  // Signs in through the password page after starting an authorization with `overrides`.
  HttpResponse SignIn(
      Browser& browser, const std::string& email,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {}) {
    // Starts the authorization first, since the password page works on the context that this
    // request leaves in the session.
    HttpResponse authorize = browser.Get(AuthorizeUrl(overrides));
    EXPECT_EQ(authorize.Header("Location"), BaseUrl("/auth/pwd"));
    // This fetch also supplies the CSRF token for the post. The post's response is returned
    // unchecked, for the caller to judge.
    EXPECT_EQ(browser.Get("/auth/pwd").status, 200);
    return browser.PostForm("/auth/pwd", {{"email", email}, {"password", kAdminPassword}});
  }

  std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
  std::shared_ptr<data::Database> db_ = SeededAuthDatabase();
  std::shared_ptr<session::DatabaseSessionStore> store_;
  // Declared last and so destroyed first, while the store and database it uses still exist.
  std::unique_ptr<TestServer> server_;
};

}  // namespace quillora::testing
