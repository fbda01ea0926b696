// The HTTP session through the real server: the cookie a save sets, one-shot notices, repair of
// an unreadable cookie and the binding of the browser's user session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "data/connection.hpp"
#include "log/log.hpp"
#include "server/session_middleware.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The "quillora" Set-Cookie value of a response, or "" when there is none.
std::string SessionSetCookie(const HttpResponse& res) {
  // A response can carry several Set-Cookie headers. The prefix includes the equals sign, so a
  // cookie whose name merely begins with quillora is passed over.
  for (const std::string& v : res.HeaderValues("Set-Cookie")) {
    if (v.rfind("quillora=", 0) == 0) {
      return v;
    }
  }
  return "";
}

// The cookie value inside a Set-Cookie header.
std::string CookieValue(const std::string& setCookie) {
  // For "quillora=abc; Path=/" start is 9 and the semicolon is at 12, so three characters, "abc",
  // are taken. Without a semicolon the rest of the string is returned, and an empty header gives
  // "".
  const auto start = setCookie.find('=') + 1;
  return setCookie.substr(start, setCookie.find(';') - start);
}

// The server, its routes and the test body share one database, clock and session store. A test can
// therefore change stored state directly and watch the effect in the next HTTP answer.
class SessionServerTest : public ::testing::Test {
 protected:
  SessionServerTest() {
    data::Settings settings;
    settings.AppName = "Quillora";
    settings.Issuer = "http://127.0.0.1";
    settings.UITheme = "light";
    settings.SessionAuthenticationKey = TestSessionKeys().authenticationKey;
    settings.SessionEncryptionKey = TestSessionKeys().encryptionKey;
    settings.AESEncryptionKey = std::string(32, 'c');
    EXPECT_TRUE(db_->SaveSettings(settings));

    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    store_ = std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_));
    // The handler's wrapper sits on the same store that the server gets below, so a cookie saved
    // by the handler is readable when the next request comes in.
    sessions_ = std::make_shared<server::HttpSessionStore>(store_);

    TestServer::Options options;
    options.database = db_;
    options.sessionStore = store_;
    options.clock = clock_;
    options.routes = [this](http::Router& r) {
      // ?set=<key> stores "v" under key; ?flash=add|take adds or takes a notice; each saves.
      r.Get("/t/session", [this](http::Request& req, http::Response& res) {
        // Counted before anything else, so a test can tell a request that reached the handler from
        // one that was answered earlier in the chain.
        ++handled_;
        session::LoadedSession& loaded = sessions_->Get(req);
        // A second Get for the same request must return the same object, otherwise changes made
        // through one reference would be missing from the other.
        EXPECT_EQ(&loaded, &sessions_->Get(req));
        session::Session& s = loaded.session;
        nlohmann::json out = {{"isNew", s.isNew}, {"flashes", 0}};
        bool save = false;
        if (const std::string key = req.FormValue("set"); !key.empty()) {
          s.values[key] = std::string("v");
          save = true;
        }
        if (req.FormValue("flash") == "add") {
          s.AddFlash("savedSuccessfully");
          save = true;
        } else if (req.FormValue("flash") == "take") {
          // Reading the notices also removes them from the session. The removal has to be saved,
          // or the same notice would show up again on the next request.
          out["flashes"] = s.Flashes("savedSuccessfully").size();
          save = true;
        }
        if (save) {
          // Save puts the cookie on the response, so it comes before Send. If the assertion fails
          // it returns from the lambda, and the JSON answer is not sent.
          ASSERT_TRUE(sessions_->Save(req, res, s));
        }
        nlohmann::json keys = nlohmann::json::array();
        for (const auto& [key, value] : s.values) {
          // These keys are left out so that a session with no other values reports "[]", which the
          // deleted-session test compares against.
          if (key != "created_on" && key != "modified_on" && key != "expires_on") {
            keys.push_back(key);
          }
        }
        out["keys"] = keys;
        // The pointer is null when no user session was bound to the request; the JSON then carries
        // an empty string.
        const auto* sid = req.context.Get<std::string>(server::kSessionIdentifierKey);
        out["SessionIdentifier"] = sid ? *sid : "";
        res.Send(200, "application/json", out.dump());
      });
    };
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  nlohmann::json Body(const HttpResponse& res) {
    // The status is only expected, not asserted, so parsing still runs after a mismatch. With
    // exceptions turned off, a plain-text error body gives a discarded JSON value instead of a
    // throw.
    EXPECT_EQ(res.status, 200) << res.body;
    return nlohmann::json::parse(res.body, nullptr, false);
  }

  HttpResponse GetWithCookie(const std::string& path, const std::string& cookie,
                             HeaderList headers = {}) {
    // An empty value sends no Cookie header at all, which is how a browser without a session
    // behaves.
    if (!cookie.empty()) {
      headers.emplace_back("Cookie", "quillora=" + cookie);
    }
    return Get(server_->Url(path), headers);
  }

  // A saved browser session holding these values; returns its cookie value.
  std::string BrowserSession(session::Values values) {
    // Builds the session straight in the store, without a request. The cookie works against the
    // server because both use the same store and keys.
    session::Session s = store_->New(std::nullopt).session;
    s.values = std::move(values);
    auto cookie = store_->Save(s);
    EXPECT_TRUE(cookie) << cookie.error().Message();
    return cookie ? cookie->value : "";
  }

  data::UserSession MakeUserSession(const std::string& identifier) {
    data::User user;
    user.Enabled = true;
    user.Subject = "subject-" + identifier;
    user.Username = identifier;
    user.Email = identifier + "@example.com";
    // The user is saved first because the session row below refers to the Id that saving assigns.
    EXPECT_TRUE(db_->SaveUser(user));
    data::UserSession us;
    us.SessionIdentifier = identifier;
    us.UserId = user.Id;
    // All three times equal the manual clock's present, so the session has no age and no idle time
    // when the test sends its requests.
    us.Started = us.LastAccessed = us.AuthTime = clock_->Now();
    EXPECT_TRUE(db_->CreateUserSession(us));
    return us;
  }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1700000000)));
  std::shared_ptr<data::Database> db_ = OpenTestDatabase();
  std::shared_ptr<session::DatabaseSessionStore> store_;
  std::shared_ptr<server::HttpSessionStore> sessions_;
  // Atomic because the handler increments it on a server thread while the test thread reads it.
  std::atomic<int> handled_{0};
  // Declared last and so destroyed first: the routes capture this and use sessions_ and handled_,
  // which must outlive the server.
  std::unique_ptr<TestServer> server_;
};

TEST_F(SessionServerTest, SaveSetsTheCookieAndTheNextRequestReadsIt) {
  HttpResponse first = Get(server_->Url("/t/session"));
  EXPECT_TRUE(Body(first)["isNew"]);
  EXPECT_EQ(SessionSetCookie(first), "") << "nothing to save, no cookie";

  HttpResponse saved = Get(server_->Url("/t/session?set=Nonce"));
  const std::string setCookie = SessionSetCookie(saved);
  // The clock stands at 14 Nov 2023 22:13:20 GMT. Max-Age 63072000 is 730 days, and as 2024 is a
  // leap year this ends on 13 Nov 2025 at the same time of day.
  EXPECT_THAT(
      setCookie,
      MatchesRegex("quillora=[A-Za-z0-9_-]+; Path=/; Expires=Thu, 13 Nov 2025 22:13:20 GMT; "
                   "Max-Age=63072000; HttpOnly; SameSite=Lax"));
  const std::string cookie = CookieValue(setCookie);

  nlohmann::json again = Body(GetWithCookie("/t/session", cookie));
  EXPECT_FALSE(again["isNew"]);
  EXPECT_THAT(again["keys"].dump(), HasSubstr("\"Nonce\""));

  // A notice shows once.
  ASSERT_EQ(GetWithCookie("/t/session?flash=add", cookie).status, 200);
  // The cookie from the first save is sent each time, although add and take both save again. The
  // values live in the store, so an unchanged cookie sees the latest state.
  EXPECT_EQ(Body(GetWithCookie("/t/session?flash=take", cookie))["flashes"], 1);
  EXPECT_EQ(Body(GetWithCookie("/t/session?flash=take", cookie))["flashes"], 0);
}

TEST_F(SessionServerTest, UnreadableCookieIsExpiredAndTheRequestRepeated) {
  // Name and clock match what the server uses and only the keys differ, so the cookie is well
  // formed but cannot be read.
  auto otherKeys =
      session::ValueCodec::Create({{std::string(64, 'o'), std::string(32, 'p')}}, *clock_);
  ASSERT_TRUE(otherKeys);
  const std::string cookie = *otherKeys->Encode("quillora", "1");

  HttpResponse res = GetWithCookie("/t/session?a=1&b=2", cookie);
  EXPECT_EQ(res.status, 302);
  // The query string must survive the redirect, so that the browser repeats exactly the request it
  // made.
  EXPECT_EQ(res.Header("Location"), "/t/session?a=1&b=2");
  // Expires lies one day before the manual clock and Max-Age is 0; either one tells the browser to
  // drop the cookie.
  EXPECT_EQ(SessionSetCookie(res),
            "quillora=; Path=/; Expires=Mon, 13 Nov 2023 22:13:20 GMT; Max-Age=0");
  EXPECT_EQ(handled_, 0);

  // The browser drops the cookie and carries on anonymously.
  nlohmann::json next = Body(Get(server_->Url("/t/session?a=1&b=2")));
  EXPECT_TRUE(next["isNew"]);
  EXPECT_EQ(next["SessionIdentifier"], "");
  EXPECT_EQ(handled_, 1);
}

TEST_F(SessionServerTest, RepairRedirectStaysOnThisHost) {
  // Written out as raw text so that both leading slashes reach the server. A browser takes a
  // Location beginning with two slashes as another host, so the answer must reduce them to one.
  const std::string request =
      "GET //evil.example/path HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: quillora=garbage\r\n"
      "Connection: close\r\n\r\n";
  RawResult raw = RawExchange(server_->Port(), request);
  EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 302"));
  EXPECT_THAT(raw.data, HasSubstr("\r\nLocation: /evil.example/path\r\n"));
}

TEST_F(SessionServerTest, LiveUserSessionIsBoundAndADeletedOneClearsTheSession) {
  data::UserSession us = MakeUserSession("sid-live");
  const std::string cookie =
      BrowserSession({{"SessionIdentifier", std::string("sid-live")}, {"Nonce", std::string("n")}});

  HttpResponse bound = GetWithCookie("/t/session", cookie);
  EXPECT_EQ(Body(bound)["SessionIdentifier"], "sid-live");
  EXPECT_EQ(SessionSetCookie(bound), "");

  // Removes only the user session row. The browser's cookie and its stored HTTP session stay, so
  // the next request finds an identifier that leads nowhere.
  ASSERT_TRUE(db_->DeleteUserSession(us.Id));
  HttpResponse cleared = GetWithCookie("/t/session", cookie);
  nlohmann::json body = Body(cleared);
  EXPECT_EQ(body["SessionIdentifier"], "");
  EXPECT_EQ(body["keys"].dump(), "[]") << "the handler sees the cleared values";
  EXPECT_NE(SessionSetCookie(cleared), "") << "the cleared session is saved";

  // Reads the store directly with the old cookie. The session still exists, hence not new, but
  // both values are gone: the clearing was persisted and not just applied to one request.
  session::LoadedSession stored = store_->New(cookie);
  ASSERT_FALSE(stored.session.isNew);
  EXPECT_EQ(stored.session.values.count("SessionIdentifier"), 0u);
  EXPECT_EQ(stored.session.values.count("Nonce"), 0u);
  EXPECT_EQ(Body(GetWithCookie("/t/session", cookie))["SessionIdentifier"], "");
}

TEST_F(SessionServerTest, UserSessionLookupFailureIsAnInternalError) {
  const std::string cookie = BrowserSession({{"SessionIdentifier", std::string("sid")}});
  // A missing row merely clears the session, as the previous test shows. Dropping the tables makes
  // the query itself fail, which must end in a 500 instead.
  ASSERT_TRUE(db_->WithSession("unable to drop", [](data::Connection& c) {
    c.Exec("DROP TABLE user_session_clients");
    c.Exec("DROP TABLE user_sessions");
  }));
  std::vector<std::string> lines;
  HttpResponse res;
  {
    // The capture covers just the request, and its lines are copied out before it goes out of
    // scope.
    LogCapture capture;
    res = GetWithCookie("/t/session", cookie, {{"X-Request-Id", "req-42"}});
    lines = capture.Lines();
  }

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "fatal failure in session middleware. For additional information, refer to the "
            "server logs. Request Id: req-42\n");
  EXPECT_EQ(handled_, 0);
  bool logged = false;
  for (const std::string& line : lines) {
    // Both texts must be on the same line, so the logged error can be traced to the request id
    // shown in the body.
    logged = logged || (line.find("ERR unable to get the user session: ") != std::string::npos &&
                        line.find("request-id=req-42") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quillora::testing
