// The authorization context kept in the HTTP session: absent, saved and read back by the next
// request, cleared.
#include <gtest/gtest.h>

#include "core/auth/auth_context.hpp"
#include "server/auth_context_store.hpp"
#include "server/session_middleware.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

// Calls the context functions directly, with no server running: requests and responses are built
// by hand over a session store on a test database. NextRequest links the steps by turning the
// cookie of one response into the next request, so a context is found again only through that
// cookie and the stored session.
class AuthContextStoreTest : public ::testing::Test {
 protected:
  AuthContextStoreTest() {
    session::StoreConfig config;
    config.keys = {TestSessionKeys()};
    store_ = std::shared_ptr<session::DatabaseSessionStore>(
        std::move(*session::DatabaseSessionStore::Create(*db_, config, clock_)));
    sessions_ = std::make_unique<server::HttpSessionStore>(store_);
  }

  // A request carrying the session cookie that `res` set, if any.
  static http::Request NextRequest(const http::Response& res) {
    http::Headers headers;
    for (const std::string& setCookie : res.Header().Values("Set-Cookie")) {
      if (setCookie.rfind("quillora=", 0) == 0) {
        // Drops the attributes after the first semicolon: "quillora=abc; Path=/" is sent back as
        // "quillora=abc".
        headers.Add("Cookie", setCookie.substr(0, setCookie.find(';')));
      }
    }
    return *http::MakeRequest("GET", "/auth/pwd", headers);
  }

  // Session times start from a fixed moment and not from the machine's clock.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1700000000)));
  std::shared_ptr<data::Database> db_ = OpenTestDatabase();
  std::shared_ptr<session::DatabaseSessionStore> store_;
  std::unique_ptr<server::HttpSessionStore> sessions_;
};

TEST_F(AuthContextStoreTest, SavedContextReadsBackInTheNextRequestUntilCleared) {
  http::Request first = *http::MakeRequest("GET", "/auth/authorize");
  auto missing = server::getAuthContext(*sessions_, first);
  // Stops the test on an unexpected success, since error() is meaningful only on a failed result.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrNoAuthContext));
  EXPECT_EQ(missing.error().Message(), "unable to find auth context in session");

  core::AuthContext context;
  context.ClientId = "test-client";
  context.SetScope("openid  email");
  context.State = "xyz";
  context.UserId = 42;
  // The odd 123 milliseconds matter: a store that cut times to whole seconds would fail the
  // equality check below.
  context.AuthTime = TimePoint(std::chrono::milliseconds(1700000000123));
  context.AuthCompleted = true;
  http::Response saved;
  ASSERT_TRUE(server::saveAuthContext(*sessions_, saved, first, context));

  http::Request second = NextRequest(saved);
  auto read = server::getAuthContext(*sessions_, second);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, context);

  http::Response cleared;
  // Takes the request that carries the saved session's cookie; the first request had none.
  ASSERT_TRUE(server::clearAuthContext(*sessions_, cleared, second));
  http::Request third = NextRequest(cleared);
  auto gone = server::getAuthContext(*sessions_, third);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(core::ErrNoAuthContext));
}

}  // namespace
}  // namespace quillora::testing
