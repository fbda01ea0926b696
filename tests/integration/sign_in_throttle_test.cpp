// Guessing at the password step over HTTP: after five failures within fifteen minutes each
// further attempt waits twice as long (up to a minute), the page says how long, the wait is
// answered at once on the injected clock, and the right password still signs in afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/front_channel_fixture.hpp"
#include "security/crypto.hpp"

namespace quillora::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kFailed = "Authentication failed.";

std::string Wait(int n) {
  return "Too many failed attempts. Please wait " + std::to_string(n) +
         (n == 1 ? " second" : " seconds") + " before trying again.";
}

class SignInThrottleTest : public FrontChannelTest {
 protected:
  SignInThrottleTest() {
    data::User user = AddUser("ann@example.com");
    user.PasswordHash = *security::HashPassword(kPassword);
    EXPECT_TRUE(db_->SaveUser(user));
  }

  // A browser on the password page of an authorization of `client_`.
  Browser OnPasswordPage() {
    Browser browser(*server_);
    BeginAuthorization(browser, Context(client_, "openid"));
    EXPECT_EQ(browser.Get("/auth/pwd").status, 200);
    return browser;
  }

  std::string Try(Browser& browser, const std::string& email, const std::string& password) {
    HttpResponse res = browser.PostForm("/auth/pwd", {{"email", email}, {"password", password}});
    if (res.status == 302) {
      return "signed in";
    }
    return res.body;
  }

  data::Client client_ = AddClient("app", false, data::kAcrLevel1);
};

TEST_F(SignInThrottleTest, FailuresMakeFurtherAttemptsWaitLongerButNeverLock) {
  Browser browser = OnPasswordPage();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(Try(browser, "ann@example.com", "wrong"), HasSubstr(kFailed)) << i;
  }
  // Answered at once, before the password is looked at: the right one waits as well.
  EXPECT_THAT(Try(browser, "ann@example.com", kPassword), HasSubstr(Wait(2)));
  clock_->Advance(seconds(1));
  EXPECT_THAT(Try(browser, "ann@example.com", kPassword), HasSubstr(Wait(1)));
  clock_->Advance(seconds(1));
  EXPECT_THAT(Try(browser, "ann@example.com", "wrong"), HasSubstr(kFailed));
  EXPECT_THAT(Try(browser, "ANN@example.com ", kPassword), HasSubstr(Wait(4)))
      << "the address is compared as the account would be";

  // Doubling, up to a minute.
  int expected = 4;
  for (int i = 0; i < 6; ++i) {
    clock_->Advance(seconds(expected));
    EXPECT_THAT(Try(browser, "ann@example.com", "wrong"), HasSubstr(kFailed));
    expected = std::min(expected * 2, 60);
    EXPECT_THAT(Try(browser, "ann@example.com", "wrong"), HasSubstr(Wait(expected)));
  }
  EXPECT_EQ(expected, 60);

  // After the wait the right password signs in, and the count starts again.
  clock_->Advance(seconds(60));
  EXPECT_EQ(Try(browser, "ann@example.com", kPassword), "signed in");
  Browser again = OnPasswordPage();
  EXPECT_EQ(Try(again, "ann@example.com", kPassword), "signed in");
}

TEST_F(SignInThrottleTest, AnUnknownAddressIsThrottledTheSameWay) {
  Browser browser = OnPasswordPage();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(Try(browser, "nobody@example.com", "wrong"), HasSubstr(kFailed)) << i;
  }
  EXPECT_THAT(Try(browser, "nobody@example.com", "wrong"), HasSubstr(Wait(2)));
}

TEST_F(SignInThrottleTest, TheClientAddressIsThrottledAcrossAddresses) {
  // One client trying many addresses: its own failures count, whatever it types.
  Browser browser = OnPasswordPage();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(Try(browser, "user" + std::to_string(i) + "@example.com", "wrong"),
                HasSubstr(kFailed));
  }
  EXPECT_THAT(Try(browser, "ann@example.com", kPassword), HasSubstr(Wait(2)));
  // A right password from that client takes back only its own attempt.
  clock_->Advance(seconds(2));
  EXPECT_EQ(Try(browser, "ann@example.com", kPassword), "signed in");
  Browser next = OnPasswordPage();
  EXPECT_THAT(Try(next, "user9@example.com", "wrong"), HasSubstr(kFailed));
  EXPECT_THAT(Try(next, "user9@example.com", "wrong"), HasSubstr(Wait(4)));
}

}  // namespace
}  // namespace quillora::testing
