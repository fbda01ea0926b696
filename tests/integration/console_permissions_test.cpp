// The client's User sessions tab and the resource's permission-holder pages over the real server:
// page numbers the database cannot take, a session of another client, and assignments that
// change nothing or are not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Exercises, as root_, the admin pages that list a client's user sessions and the users and groups
// holding a resource's permission. SetUp adds one signed-in browser session to the base fixture;
// GetWith fetches pages with its cookie, and Call posts an action with the CSRF token taken from a
// page fetched earlier. Refusals are checked by status and often by log text, and changes by
// reading the database, the page or the search again.
class ConsolePermissionsTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to run first: Mint needs root_, the stored signing key and the server.
    ConsoleFixture::SetUp();
    const std::string scope = std::string("openid ") + kManageAccount + " " + kAdminWebsite;
    admin_ = BrowserSession({{"Jwt", server::ToSessionValue(Mint(root_, scope))}});
  }

  // The headers of a page script's call: the session, the CSRF cookie and the token of `page`.
  HeaderList ScriptHeaders(const HttpResponse& page) {
    // If the page holds no token the expectation fails, yet the headers are still built with an
    // empty token, so the test goes on and also reports the status of the post.
    std::smatch field;
    EXPECT_TRUE(std::regex_search(page.body, field,
                                  std::regex(R"re(name="csrf_token" value="([^"]+)")re")));
    std::string cookies = "quillora=" + admin_;
    for (const std::string& v : page.HeaderValues("Set-Cookie")) {
      // admin_ already supplies the session cookie, so one renewed by the page is left out and the
      // name is not sent twice.
      if (v.rfind("quillora=", 0) != 0) {
        cookies += "; " + v.substr(0, v.find(';'));
      }
    }
    return {{"Content-Type", "application/json"},
            {"X-CSRF-Token", field.empty() ? "" : field[1].str()},
            {"Cookie", cookies}};
  }

  // The add and remove actions carry their ids in the path, hence the default empty object; only
  // ending a session needs a body. The headers are rebuilt from the page each time, so one page
  // serves many calls.
  HttpResponse Call(const HttpResponse& page, const std::string& path,
                    const std::string& body = "{}") {
    return Post(server_->Url(path), body, ScriptHeaders(page));
  }

  // The cookie value of the administrator's session, shared by the requests of one test.
  std::string admin_;
};

TEST_F(ConsolePermissionsTest, SessionsTabListsValidSessionsAndTakesAnyPageNumber) {
  const data::Client shop = SaveClient("shop", "secret", {});
  // Started three hours ago: past the two-hour maximum lifetime.
  clock_->Advance(-std::chrono::hours(3));
  SaveUserSession("expired", ann_, {shop});
  // Back at kNow, the first session is 10800 seconds old, over the 7200 second maximum and also
  // idle for longer than 3600. The next one is brand new.
  clock_->Advance(std::chrono::hours(3));
  SaveUserSession("live", ann_, {shop, systemClient_});
  const std::string path = "/admin/clients/" + std::to_string(shop.Id) + "/user-sessions";

  const HttpResponse first = GetWith(path, admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(first.body, HasSubstr("ann@example.test"));
  EXPECT_THAT(first.body, HasSubstr("01 May 2024"));
  // The live session was also used by the system client, so the row has to name a client other
  // than the one whose tab this is.
  EXPECT_THAT(first.body, HasSubstr("system-website"));
  // The attribute is counted as one per listed session. A count of 1 shows that the expired
  // session is left out, which the text checks above cannot tell.
  const std::regex row("data-user-session-id=");
  EXPECT_EQ(std::distance(std::sregex_iterator(first.body.begin(), first.body.end(), row),
                          std::sregex_iterator()),
            1);

  struct Case {
    std::string page;
    int status;
  };
  // Page numbers past the end are valid and give an empty list, up to 9223372036854775807, the
  // largest signed 64-bit value; 2147483648 is one more than 32 bits can hold. Zero, negatives,
  // text and a number one above the 64-bit limit are errors.
  const Case cases[] = {
      {"2", 200}, {"1000001", 200}, {"2147483648", 200}, {"9223372036854775807", 200},
      {"0", 500}, {"-1", 500},      {"abc", 500},        {"9223372036854775808", 500},
  };
  for (const Case& c : cases) {
    const HttpResponse res = GetWith(path + "?page=" + c.page, admin_);
    EXPECT_EQ(res.status, c.status) << c.page;
    if (c.status == 200) {
      // Only one session is live, so page 2 is already past the end and every accepted page here
      // must be empty.
      EXPECT_THAT(res.body, Not(HasSubstr("data-user-session-id="))) << c.page;
    }
  }
}

// The client comes from the path and the session from the body, so the handler has to check that
// the two belong together.
TEST_F(ConsolePermissionsTest, EndSessionRefusesASessionOfAnotherClient) {
  const data::Client shop = SaveClient("shop", "secret", {});
  const data::Client blog = SaveClient("blog", "secret", {});
  const data::UserSession ofShop = SaveUserSession("of-shop", ann_, {shop});
  const data::UserSession ofBlog = SaveUserSession("of-blog", ann_, {blog});
  const std::string path = "/admin/clients/" + std::to_string(shop.Id) + "/user-sessions";
  const HttpResponse page = GetWith(path, admin_);
  ASSERT_EQ(page.status, 200) << page.body;

  // Audit records are captured too, because the last check looks for one.
  LogCapture log(LogCapture::Audit::On);
  // The first body names a real session that belongs to the blog client. The others hold zero, a
  // number written as text, and an array where an object is expected.
  for (const std::string& body : {R"({"userSessionId":)" + std::to_string(ofBlog.Id) + "}",
                                  std::string(R"({"userSessionId":0})"),
                                  std::string(R"({"userSessionId":"1"})"), std::string("[]")}) {
    const HttpResponse refused = Call(page, path + "/delete", body);
    EXPECT_EQ(refused.status, 500) << body;
    EXPECT_EQ(nlohmann::json::parse(refused.body).value("error", ""), "server_error") << body;
  }
  // All four refusals look the same from outside, so the log is what shows that the first failed
  // on ownership and not on a malformed body.
  EXPECT_TRUE(
      log.Contains("user session " + std::to_string(ofBlog.Id) + " not found in client shop"))
      << log.Text();
  EXPECT_TRUE(log.Contains("could not find user session id to revoke")) << log.Text();
  // value() unwraps the lookup and leaves an optional, which is true while the row exists.
  EXPECT_TRUE(db_->GetUserSessionBySessionIdentifier("of-blog").value());

  // The same page, path and headers now succeed with the shop's own session, so the refusals above
  // were due to the body alone.
  const HttpResponse ended =
      Call(page, path + "/delete", R"({"userSessionId":)" + std::to_string(ofShop.Id) + "}");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(nlohmann::json::parse(ended.body), (nlohmann::json{{"Success", true}}));
  EXPECT_FALSE(db_->GetUserSessionBySessionIdentifier("of-shop").value());
  EXPECT_TRUE(log.Contains("audit: deleted_user_session")) << log.Text();
}

TEST_F(ConsolePermissionsTest, GrantsAndWithdrawalsChangeOnlyWhatIsThere) {
  data::Resource api;
  api.ResourceIdentifier = "orders";
  ASSERT_TRUE(db_->SaveResource(api));
  data::Permission read;
  read.PermissionIdentifier = "read";
  // The resource must be saved first, since its Id is set by then and links the permission to it.
  read.ResourceId = api.Id;
  ASSERT_TRUE(db_->SavePermission(read));
  data::Group staff;
  staff.GroupIdentifier = "staff";
  ASSERT_TRUE(db_->SaveGroup(staff));
  const std::string base = "/admin/resources/" + std::to_string(api.Id);
  const std::string users = base + "/users-with-permission";
  const std::string ann = std::to_string(ann_.Id);
  const std::string perm = std::to_string(read.Id);

  // The system resource's permission is no choice here, nor a number past the end a failure.
  EXPECT_EQ(GetWith(users + "?permission=" + std::to_string(permissions_[1].Id), admin_).status,
            500);
  // Text that is not a number is an error and does not fall back to a default permission.
  EXPECT_EQ(GetWith(users + "?permission=x", admin_).status, 500);
  const HttpResponse far = GetWith(users + "?page=9223372036854775807", admin_);
  EXPECT_EQ(far.status, 200) << far.body;
  const HttpResponse page = GetWith(users, admin_);
  ASSERT_EQ(page.status, 200) << page.body;

  LogCapture log(LogCapture::Audit::On);
  // Withdrawing what the user does not hold changes nothing.
  const HttpResponse notHeld = Call(page, users + "/remove/" + ann + "/" + perm);
  EXPECT_EQ(notHeld.status, 500) << notHeld.body;
  // The ids in the message tie the 500 to this user and permission, as other faults give the same
  // status.
  EXPECT_TRUE(log.Contains("user " + ann + " does not have permission " + perm)) << log.Text();
  // Another resource's permission, an unknown user, and the system "userinfo".
  EXPECT_EQ(Call(page, users + "/add/" + ann + "/" + std::to_string(permissions_[1].Id)).status,
            500);
  EXPECT_EQ(Call(page, users + "/add/999999/" + perm).status, 500);
  EXPECT_EQ(
      Call(page, "/admin/resources/" + std::to_string(permissions_[0].ResourceId) +
                     "/users-with-permission/add/" + ann + "/" + std::to_string(permissions_[0].Id))
          .status,
      500);

  // Granting twice: one assignment, one audit record.
  EXPECT_EQ(Call(page, users + "/add/" + ann + "/" + perm).status, 200);
  // Repeating a grant to a user succeeds without effect, unlike the group case below, where the
  // second add is an error.
  EXPECT_EQ(Call(page, users + "/add/" + ann + "/" + perm).status, 200);
  const auto lines = log.Lines();
  // Both calls answered 200, so counting the audit lines is what shows that the second one
  // recorded no grant.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("audit: added_user_permission") != std::string::npos;
                          }),
            1);
  const HttpResponse listed = GetWith(users, admin_);
  EXPECT_THAT(listed.body, HasSubstr("ann@example.test"));

  // The search: nothing for blanks; the user, marked as holding it.
  const HttpResponse blank = GetWith(users + "/search/" + perm + "?query=%20", admin_);
  // The whole body is compared, so an empty result has to be null, not an empty array, and end
  // with a newline.
  EXPECT_EQ(blank.body, "{\"Users\":null}\n");
  const auto found =
      nlohmann::json::parse(GetWith(users + "/search/" + perm + "?query=ann", admin_).body);
  // An ASSERT, because the next line reads element 0 and needs it to exist.
  ASSERT_EQ(found["Users"].size(), 1u) << found.dump();
  EXPECT_EQ(found["Users"][0]["HasPermission"], true);

  EXPECT_EQ(Call(page, users + "/remove/" + ann + "/" + perm).status, 200);
  // ann_ was the only holder, so the first page of ten has to be empty after the withdrawal.
  EXPECT_TRUE(db_->GetUsersByPermissionIdPaginated(read.Id, 1, 10).value().Rows.empty());

  // A group: added once, refused the second time, removed once.
  const std::string groups = base + "/groups-with-permission";
  const std::string group = std::to_string(staff.Id);
  // The group has not been given the permission yet, so this removal is refused.
  EXPECT_EQ(Call(page, groups + "/remove/" + group + "/" + perm).status, 500);
  EXPECT_EQ(Call(page, groups + "/add/" + group + "/" + perm).status, 200);
  EXPECT_EQ(Call(page, groups + "/add/" + group + "/" + perm).status, 500);
  EXPECT_TRUE(log.Contains("group " + group + " already has permission " + perm)) << log.Text();
  EXPECT_THAT(GetWith(groups, admin_).body, HasSubstr("data-has-permission"));
  EXPECT_EQ(Call(page, groups + "/remove/" + group + "/" + perm).status, 200);
  EXPECT_TRUE(db_->GetGroupById(staff.Id).value()->Permissions.empty());
}

TEST_F(ConsolePermissionsTest, SearchAnswersAtMostFifteenUsers) {
  // Sixteen names, member0 to member15, all contain the query, one more than the search may
  // return.
  for (int i = 0; i < 16; ++i) {
    SaveUser("member" + std::to_string(i), {});
  }
  // The new users hold no permission at all, so the search must cover users in general and not
  // just the holders.
  const std::string path = "/admin/resources/" + std::to_string(permissions_[1].ResourceId) +
                           "/users-with-permission/search/" + std::to_string(permissions_[1].Id) +
                           "?query=member";
  const HttpResponse res = GetWith(path, admin_);
  ASSERT_EQ(res.status, 200) << res.body;
  // The sixteenth match is dropped without an error or a marker in the status.
  EXPECT_EQ(nlohmann::json::parse(res.body)["Users"].size(), 15u);
}

}  // namespace
}  // namespace quillora::testing
