// The console's user pages over the real server: the list position on every link and redirect,
// what disabling a user ends, the refusals of the tab saves and their JSON errors, and the
// console-lock warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "integration/auth_flow_fixture.hpp"
#include "integration/console_fixture.hpp"
#include "security/crypto.hpp"
#include "server/token_session_value.hpp"
#include "support/log_capture.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The default scope for SignedIn. It carries both the account and the console scope;
// DisablingAUserSignsThemOutEverywhere passes a shorter list, without authserver:admin-website,
// because that browser opens only /account pages.
constexpr const char* kAdminScopes = "openid authserver:manage-account authserver:admin-website";

// The tests seed rows through db_, drive the console as root_ through a Browser, and then read the
// rows back instead of trusting the response alone. ann_ is usually the user being edited. Both
// members are snapshots: a save through the console does not change them, so a test can compare
// the stored row with ann_ to show that nothing was written.
class ConsoleUsersTest : public ConsoleFixture {
 protected:
  // A browser signed in to the console as `user` through the user session `sid`.
  Browser SignedIn(const data::User& user, const std::string& sid = "sid-1",
                   const std::string& scope = kAdminScopes) {
    // The session cookie is written directly, so no login flow runs. The same sid goes into the
    // minted token and into SessionIdentifier, which keeps both pointing at one user session; a
    // second browser in the same test needs a sid of its own.
    Browser browser(*server_);
    browser.SetCookie(
        "quillora",
        BrowserSession({{"Jwt", server::ToSessionValue(
                                    Mint(user, scope, "urn:quillora:pwd:otp_ifpossible", sid))},
                        {"SessionIdentifier", sid}}));
    return browser;
  }

  // The tab may hold further segments: for a user with id 7, "attributes/edit/3" gives
  // "/admin/users/7/attributes/edit/3". A query string is appended by the caller, not here.
  std::string UserPath(const data::User& user, const std::string& tab) {
    return "/admin/users/" + std::to_string(user.Id) + "/" + tab;
  }

  // The outer value() unwraps the query's result, the inner one the row that may be absent. It
  // therefore suits only users that must still exist; the delete check below looks at the inner
  // optional itself.
  data::User Reload(const data::User& user) { return db_->GetUserById(user.Id).value().value(); }
};

// Follows one list position from the list to a user's tabs, through a save, and back to the list
// after a delete.
TEST_F(ConsoleUsersTest, TheListPositionTravelsWithLinksAndRedirects) {
  Browser root = SignedIn(root_);
  // A page that is not a number, or below 1, is page 1; blanks list everyone.
  for (const char* query : {"?page=x", "?page=-3", "?query=%20%20", ""}) {
    const HttpResponse list = root.Get(std::string("/admin/users") + query);
    ASSERT_EQ(list.status, 200) << query;
    EXPECT_THAT(list.body, HasSubstr("ann@example.test")) << query;
    EXPECT_THAT(list.body, HasSubstr("root@example.test")) << query;
  }
  // The blank in "ann b" belongs to the search term. A term cut at the blank would find ann here,
  // as the next search for plain "ann" does.
  const HttpResponse found = root.Get("/admin/users?page=1&query=ann%20b");
  EXPECT_THAT(found.body, HasSubstr("Could not find any user."));
  const HttpResponse ann = root.Get("/admin/users?query=ann");
  // Looks for the attribute of a list row, not the bare address, so that a mention of root
  // elsewhere on the page does not count as a hit.
  EXPECT_THAT(ann.body, Not(HasSubstr("data-user-email=\"root@example.test\"")));
  // The request named no page, yet the link carries page=1: the position is written out in full
  // once it is normalised. The ampersand appears as &amp; because the link stands in HTML.
  EXPECT_THAT(ann.body, HasSubstr(UserPath(ann_, "details") + "?page=1&amp;query=ann\""));

  // The search text is "a&b", sent as a%26b. If a link carried it decoded, the query would read
  // query=a&b, and the part after the ampersand would become a parameter of its own.
  const std::string at = "?page=3&query=a%26b";
  const HttpResponse tab = root.Get(UserPath(ann_, "address") + at);
  // Both kinds of link on a tab are checked: the one back to the list and the one to a sibling
  // tab.
  EXPECT_THAT(tab.body, HasSubstr("href=\"/admin/users?page=3&amp;query=a%26b\""));
  EXPECT_THAT(tab.body, HasSubstr(UserPath(ann_, "groups") + "?page=3&amp;query=a%26b\""));
  // The position is part of the URL posted to, not of the form. The typed address has blanks at
  // both ends, and the reload below expects them trimmed.
  const HttpResponse saved =
      root.PostForm(UserPath(ann_, "address") + at, {{"addressLine1", "  Main Street 1 "}});
  EXPECT_EQ(saved.status, 302);
  // A header is not HTML, so the ampersand is plain here, unlike in the links above.
  EXPECT_EQ(saved.Header("Location"), server_->Url(UserPath(ann_, "address") + at));
  EXPECT_EQ(Reload(ann_).AddressLine1, "Main Street 1");
  EXPECT_THAT(root.Get(UserPath(ann_, "address") + at).body, HasSubstr("The changes were saved."));

  const HttpResponse deleted = root.PostForm(UserPath(ann_, "delete") + at, {});
  // After a delete there is no user page to return to, so the redirect goes to the list, with a
  // slash before the query: "/admin/users/?page=3&query=a%26b".
  EXPECT_EQ(deleted.Header("Location"), server_->Url("/admin/users/" + at));
  EXPECT_FALSE(*db_->GetUserById(ann_.Id));
}

// Gives ann two sessions, disables her from root's browser, and checks both the rows and what her
// own browser gets next.
TEST_F(ConsoleUsersTest, DisablingAUserSignsThemOutEverywhere) {
  Browser annAccount = SignedIn(ann_, "sid-ann", "openid authserver:manage-account");
  // A second session that no browser in this test uses. With it, an empty list later shows that
  // all her sessions were ended and not just the one behind annAccount.
  SaveUserSession("sid-ann-2", ann_, {systemClient_});
  // The baseline: without a 200 here, the later check for anything but 200 would prove nothing
  // about the disabling.
  ASSERT_EQ(annAccount.Get("/account/profile").status, 200);

  Browser root = SignedIn(root_);
  ASSERT_EQ(root.Get(UserPath(ann_, "details")).status, 200);
  // Capturing starts after the sign-in and the page load, so the audit entry found below comes
  // from the save.
  LogCapture log(LogCapture::Audit::On);
  // A browser sends nothing for an unticked checkbox, so an empty form is how "disabled" arrives.
  // The same post with enabled=on leaves a user enabled, as root's save further down does.
  const HttpResponse saved = root.PostForm(UserPath(ann_, "details"), {});
  EXPECT_EQ(saved.status, 302);
  EXPECT_FALSE(Reload(ann_).Enabled);
  EXPECT_TRUE(db_->GetUserSessionsByUserId(ann_.Id)->empty());
  EXPECT_TRUE(log.Contains("updated_user_details")) << log.Text();
  // The browser bound to one of them is anonymous at its next request.
  EXPECT_NE(annAccount.Get("/account/profile").status, 200);
  // The administrator's own session is untouched; enabling ends nothing.
  EXPECT_EQ(db_->GetUserSessionsByUserId(root_.Id)->size(), 1u);
  ASSERT_EQ(root.Get(UserPath(root_, "details")).status, 200);
  EXPECT_EQ(root.PostForm(UserPath(root_, "details"), {{"enabled", "on"}}).status, 302);
  EXPECT_EQ(db_->GetUserSessionsByUserId(root_.Id)->size(), 1u);
}

// Checks the warning data on three tabs for a user whose loss would lock the console and for one
// whose loss would not, then carries out the locking change.
TEST_F(ConsoleUsersTest, TheConsoleLockIsWarnedOfButNotRefused) {
  Browser root = SignedIn(root_);
  // Matches the page's text exactly, including the blank after the colon. The permissions page
  // writes its flag without that blank, which is why it is checked separately below.
  const auto lockData = [&](const data::User& user, const std::string& tab) {
    const std::string body = root.Get(UserPath(user, tab)).body;
    return body.find(R"("locksConsole": true)") != std::string::npos;
  };
  // root holds the console permission alone: deleting or disabling root locks it; ann does not.
  EXPECT_TRUE(lockData(root_, "details"));
  EXPECT_TRUE(lockData(root_, "delete"));
  EXPECT_FALSE(lockData(ann_, "details"));
  EXPECT_THAT(root.Get(UserPath(root_, "permissions")).body,
              HasSubstr(R"("withdrawingLocks":true)"));
  EXPECT_THAT(root.Get(UserPath(ann_, "permissions")).body,
              HasSubstr(R"("withdrawingLocks":false)"));
  // The save itself goes through: the administrator can withdraw their own console access.
  root.Get(UserPath(root_, "permissions"));
  // Posts a list holding just permissions_[1]. A save replaces the whole set, so the console
  // permission that root held is withdrawn by being left out.
  const HttpResponse saved =
      root.PostJson(UserPath(root_, "permissions"),
                    R"({"assignedPermissionsIds":[)" + std::to_string(permissions_[1].Id) + "]}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Reload(root_).Permissions.size(), 1u);
}

// Covers the length limit, the trimming and the identifier rule on the add form, then shows where
// the edit form differs.
TEST_F(ConsoleUsersTest, AttributeRulesOnAddAndEdit) {
  Browser root = SignedIn(root_);
  root.Get(UserPath(ann_, "attributes/add"));
  // Status 200 means the form came back with an error, 302 that the attribute was stored. An empty
  // text matches any body, so the accepted row checks the status alone. The values of 250 and 251
  // characters stand on either side of the length limit.
  struct Case {
    const char* key;
    std::string value;
    int status;
    const char* text;
  } cases[] = {
      {"", "x", 200, "Attribute key is required"},
      {"  team  ", std::string(250, 'v'), 302, ""},
      {"desk", std::string(251, 'v'), 200,
       "The attribute value cannot exceed a maximum length of 250 characters."},
      {"9lives", "x", 200, "data-form-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const HttpResponse res = root.PostForm(UserPath(ann_, "attributes/add"),
                                           {{"attributeKey", c.key}, {"attributeValue", c.value}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_THAT(res.body, HasSubstr(c.text));
  }
  // Four posts leave one row: the refused ones store nothing. The key "  team  " is stored as
  // "team", and since includeInIdToken was not posted the flag is off.
  const auto attributes = *db_->GetUserAttributesByUserId(ann_.Id);
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].Key, "team");
  EXPECT_FALSE(attributes[0].IncludeInIdToken);

  // The edit form takes the key as typed: blanks break the identifier rule.
  const std::string edit = UserPath(ann_, "attributes/edit/" + std::to_string(attributes[0].Id));
  root.Get(edit);
  // The add form accepted a key with blanks around it by trimming; the same kind of input here
  // brings the form back with status 200.
  EXPECT_EQ(root.PostForm(edit, {{"attributeKey", " team "}, {"attributeValue", "x"}}).status, 200);
  EXPECT_EQ(root.PostForm(edit, {{"attributeKey", "team"},
                                 {"attributeValue", "red"},
                                 {"includeInIdToken", "on"}})
                .status,
            302);
  EXPECT_EQ(db_->GetUserAttributeById(attributes[0].Id)->value().Value, "red");
  // Another user's attribute is not found through this user's path.
  EXPECT_EQ(root.Get(UserPath(root_, "attributes/edit/" + std::to_string(attributes[0].Id))).status,
            500);
}

// Keeps direct and inherited permissions apart: ann gets one permission through a group, and the
// saves that follow touch only her direct ones.
TEST_F(ConsoleUsersTest, PermissionAndGroupSavesReplaceTheWholeSet) {
  data::Group staff;
  staff.GroupIdentifier = "staff";
  ASSERT_TRUE(db_->SaveGroup(staff));
  // Uses permissions_[0] for the group, while the direct save below uses permissions_[1], so the
  // two sources cannot be confused.
  ASSERT_TRUE(db_->AddGroupPermission(staff.Id, permissions_[0].Id));
  Browser root = SignedIn(root_);
  root.Get(UserPath(ann_, "groups"));
  EXPECT_EQ(root.PostJson(UserPath(ann_, "groups"),
                          R"({"assignedGroupsIds":[)" + std::to_string(staff.Id) + "]}")
                .status,
            200);
  EXPECT_EQ(Reload(ann_).Groups.size(), 1u);
  // An empty list withdraws every direct permission; the group's stay.
  EXPECT_EQ(root.PostJson(UserPath(ann_, "permissions"), R"({"assignedPermissionsIds":[]})").status,
            200);
  const data::User ann = Reload(ann_);
  EXPECT_TRUE(ann.Permissions.empty());
  ASSERT_EQ(ann.Groups.size(), 1u);
  EXPECT_EQ(ann.Groups[0].Permissions.size(), 1u);
  // An unknown id is an error after the additions before it.
  const HttpResponse unknown = root.PostJson(
      UserPath(ann_, "permissions"),
      R"({"assignedPermissionsIds":[)" + std::to_string(permissions_[1].Id) + ",999]}");
  EXPECT_EQ(unknown.status, 500);
  // permissions_[1] comes before 999 in the list, so it is already stored when the unknown id
  // stops the save. The answer is 500, yet one permission remains.
  EXPECT_EQ(Reload(ann_).Permissions.size(), 1u);
  EXPECT_EQ(root.PostJson(UserPath(ann_, "groups"), R"({"assignedGroupsIds":[4242]})").status, 500);
}

// Runs the same pattern twice, for consents and then for sessions: a body without a usable id, an
// id owned by another user, and at last a valid one.
TEST_F(ConsoleUsersTest, ConsentRevokeAndSessionEndAnswerJsonErrors) {
  data::UserConsent mine;
  mine.UserId = ann_.Id;
  mine.ClientId = systemClient_.Id;
  mine.Scope = "openid";
  // The consents page prints this time as "01 May 2024", so that check depends on the day the
  // fixture's clock stands at.
  mine.GrantedAt = clock_->Now();
  ASSERT_TRUE(db_->SaveUserConsent(mine));
  data::UserConsent other = mine;
  // The copy was taken after the save and carries the stored id. Resetting it to 0 makes the
  // second save insert a new row for root instead of overwriting ann's.
  other.Id = 0;
  other.UserId = root_.Id;
  ASSERT_TRUE(db_->SaveUserConsent(other));

  Browser root = SignedIn(root_);
  EXPECT_THAT(root.Get(UserPath(ann_, "consents")).body, HasSubstr("01 May 2024"));
  const std::string consents = UserPath(ann_, "consents");
  LogCapture log;
  // Refusals of a page script's call are answered as server errors, the reason logged.
  for (const char* body : {R"({})", R"({"consentId":"1"})", R"({"consentId":0})"}) {
    EXPECT_EQ(root.PostJson(consents, body).status, 500) << body;
  }
  EXPECT_TRUE(log.Contains("could not find consent id to revoke")) << log.Text();
  // The id exists but belongs to root, while the path names ann. This attempt comes before the
  // valid one, so the counts at the end show that just ann's consent went.
  EXPECT_EQ(root.PostJson(consents, R"({"consentId":)" + std::to_string(other.Id) + "}").status,
            500);
  EXPECT_TRUE(log.Contains("unable to revoke consent with id " + std::to_string(other.Id) +
                           " because it doesn't belong to user id " + std::to_string(ann_.Id)))
      << log.Text();
  EXPECT_EQ(root.PostJson(consents, R"({"consentId":)" + std::to_string(mine.Id) + "}").status,
            200);
  EXPECT_TRUE(db_->GetConsentsByUserId(ann_.Id)->empty());
  EXPECT_EQ(db_->GetConsentsByUserId(root_.Id)->size(), 1u);

  // A session past its idle time is not listed but can still be ended; another user's cannot.
  data::UserSession idle = SaveUserSession("sid-idle", ann_, {systemClient_});
  // One second past the limit is enough to count as idle. Taking the limit from settings_ keeps
  // the test right if the fixture's timeout changes.
  idle.LastAccessed -= std::chrono::seconds(settings_.UserSessionIdleTimeoutInSeconds + 1);
  ASSERT_TRUE(db_->UpdateUserSession(idle));
  const data::UserSession live = SaveUserSession("sid-live", ann_, {systemClient_});
  const std::string sessionsPage = root.Get(UserPath(ann_, "sessions")).body;
  EXPECT_THAT(sessionsPage, HasSubstr("data-user-session-id=\"" + std::to_string(live.Id)));
  EXPECT_THAT(sessionsPage, Not(HasSubstr("data-user-session-id=\"" + std::to_string(idle.Id))));
  const std::string sessions = UserPath(ann_, "sessions");
  // A null id is handled like a missing one.
  EXPECT_EQ(root.PostJson(sessions, R"({"userSessionId":null})").status, 500);
  EXPECT_TRUE(log.Contains("could not find user session id to revoke")) << log.Text();
  // "sid-1" is the default sid of SignedIn, so this is the session behind the browser making these
  // requests. It must survive, as the last post below still depends on it.
  const data::UserSession rootSession = db_->GetUserSessionBySessionIdentifier("sid-1")->value();
  EXPECT_EQ(
      root.PostJson(sessions, R"({"userSessionId":)" + std::to_string(rootSession.Id) + "}").status,
      500);
  EXPECT_TRUE(db_->GetUserSessionBySessionIdentifier("sid-1")->has_value());
  EXPECT_EQ(root.PostJson(sessions, R"({"userSessionId":)" + std::to_string(idle.Id) + "}").status,
            200);
  // One session is left, the live one: ending the idle session did not touch its neighbour.
  EXPECT_EQ(db_->GetUserSessionsByUserId(ann_.Id)->size(), 1u);
}

// Takes the authentication tab through three saves in turn: no change, a refused password, and a
// new password with OTP switched off.
TEST_F(ConsoleUsersTest, AuthenticationSavesPasswordAndSwitchesOtpOff) {
  data::User ann = ann_;
  ann.OTPEnabled = true;
  ann.OTPSecret = "SECRET";
  // A pending reset code is seeded so that the last save can show that a new password withdraws
  // it.
  ann.ForgotPasswordCodeEncrypted = "pending";
  ASSERT_TRUE(db_->SaveUser(ann));
  // Under this policy "abc" is refused and "Abcdefgh1" accepted; both expectations below depend on
  // it.
  settings_.PasswordPolicy = data::PasswordPolicy::Low;
  ASSERT_TRUE(db_->SaveSettings(settings_));

  Browser root = SignedIn(root_);
  const std::string path = UserPath(ann_, "authentication");
  root.Get(path);
  LogCapture log(LogCapture::Audit::On);
  // Nothing typed, OTP left on: nothing changes, but the save is audited.
  EXPECT_EQ(root.PostForm(path, {{"otpEnabled", "on"}}).status, 302);
  EXPECT_TRUE(Reload(ann_).OTPEnabled);
  EXPECT_TRUE(log.Contains("updated_user_authentication")) << log.Text();
  root.Get(path);
  const HttpResponse weak = root.PostForm(path, {{"newPassword", "abc"}, {"otpEnabled", "on"}});
  EXPECT_EQ(weak.status, 200);
  EXPECT_THAT(weak.body, HasSubstr("data-form-error"));
  // "hash" is the value the row held before. Finding it unchanged shows that the refused save
  // stored no password.
  EXPECT_EQ(Reload(ann_).PasswordHash, "hash");
  // otpEnabled is absent, which reads as an unticked box. One post therefore sets the password,
  // clears the pending reset code, switches OTP off and wipes its secret.
  EXPECT_EQ(root.PostForm(path, {{"newPassword", "Abcdefgh1"}}).status, 302);
  const data::User saved = Reload(ann_);
  // Verified through the hash function, since the stored text is a hash and not the password
  // itself.
  EXPECT_TRUE(security::VerifyPasswordHash(saved.PasswordHash, "Abcdefgh1"));
  EXPECT_TRUE(saved.ForgotPasswordCodeEncrypted.empty());
  EXPECT_FALSE(saved.OTPEnabled);
  EXPECT_TRUE(saved.OTPSecret.empty());
}

// Each save starts from the row the previous one left, so the order of the steps matters:
// unchanged, new number, no number, bad number.
TEST_F(ConsoleUsersTest, PhoneSavesKeepInnerBlanksAndWithdrawAStaleCode) {
  data::User ann = ann_;
  ann.PhoneNumber = "+44 20 7946 0018";
  ann.PhoneNumberVerified = true;
  ann.PhoneNumberVerificationCodeEncrypted = "pending";
  ann.PhoneNumberVerificationCodeIssuedAt = clock_->Now();
  ASSERT_TRUE(db_->SaveUser(ann));
  // Read back from the database, not taken from the clock, so the later comparison sets one stored
  // value against another and does not depend on the precision kept by the column.
  const auto issued = Reload(ann_).PhoneNumberVerificationCodeIssuedAt;
  ASSERT_TRUE(issued);

  Browser root = SignedIn(root_);
  const std::string path = UserPath(ann_, "phone");
  // The stored number is split at its first blank only.
  const HttpResponse page = root.Get(path);
  // "+44 20 7946 0018" becomes country "+44" and number "20 7946 0018". A split at the last blank
  // would put part of the number into the country.
  EXPECT_THAT(page.body, HasSubstr("value=\"20 7946 0018\""));
  // Saving the page as shown keeps number, flag and the pending code.
  EXPECT_EQ(root.PostForm(path, {{"phoneCountry", "+44"},
                                 {"phoneNumber", "20 7946 0018"},
                                 {"phoneNumberVerified", "on"}})
                .status,
            302);
  data::User saved = Reload(ann_);
  EXPECT_EQ(saved.PhoneNumber, "+44 20 7946 0018");
  EXPECT_TRUE(saved.PhoneNumberVerified);
  EXPECT_EQ(saved.PhoneNumberVerificationCodeEncrypted, "pending");

  // A new number withdraws the code sent to the old one; its issue time stays.
  root.Get(path);
  // The blanks around the number are trimmed and those inside kept: "+44" and " 20 7946 0999 " are
  // stored as "+44 20 7946 0999". The verified box is not posted, so the flag falls as well.
  EXPECT_EQ(
      root.PostForm(path, {{"phoneCountry", "+44"}, {"phoneNumber", " 20 7946 0999 "}}).status,
      302);
  saved = Reload(ann_);
  EXPECT_EQ(saved.PhoneNumber, "+44 20 7946 0999");
  EXPECT_FALSE(saved.PhoneNumberVerified);
  EXPECT_TRUE(saved.PhoneNumberVerificationCodeEncrypted.empty());
  EXPECT_EQ(saved.PhoneNumberVerificationCodeIssuedAt, issued);

  // No phone is never verified; a bad number is refused with nothing stored.
  root.Get(path);
  // The box is posted as ticked on purpose: an empty number overrides it.
  EXPECT_EQ(
      root.PostForm(path,
                    {{"phoneCountry", ""}, {"phoneNumber", ""}, {"phoneNumberVerified", "on"}})
          .status,
      302);
  saved = Reload(ann_);
  EXPECT_EQ(saved.PhoneNumber, "");
  EXPECT_FALSE(saved.PhoneNumberVerified);
  root.Get(path);
  const HttpResponse refused =
      root.PostForm(path, {{"phoneCountry", "+44"}, {"phoneNumber", "x1"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("data-form-error"));
  // The form shows the refused text again so that it can be corrected, while the row keeps the
  // empty number from the save before.
  EXPECT_THAT(refused.body, HasSubstr("value=\"x1\""));
  EXPECT_EQ(Reload(ann_).PhoneNumber, "");
}

// Shows how an address is normalised and compared: blanks trimmed, letters lowered, and the user's
// own address not counted as taken.
TEST_F(ConsoleUsersTest, EmailSaveAcceptsTheOwnAddressAndRefusesAnother) {
  data::User ann = ann_;
  ann.EmailVerificationCodeEncrypted = "pending";
  ann.EmailVerificationCodeIssuedAt = clock_->Now();
  ASSERT_TRUE(db_->SaveUser(ann));
  Browser root = SignedIn(root_);
  const std::string path = UserPath(ann_, "email");
  root.Get(path);
  // The address is unchanged but for blanks, and the box is ticked. This verifies it by hand, so
  // the pending code is no longer needed; here its issue time is cleared too, unlike on the phone
  // tab.
  EXPECT_EQ(
      root.PostForm(path, {{"email", " " + ann_.Email + " "}, {"emailVerified", "on"}}).status,
      302);
  data::User saved = Reload(ann_);
  EXPECT_TRUE(saved.EmailVerified);
  EXPECT_TRUE(saved.EmailVerificationCodeEncrypted.empty());
  EXPECT_FALSE(saved.EmailVerificationCodeIssuedAt);

  root.Get(path);
  // Differs from root's address in letter case alone, and still counts as taken.
  const HttpResponse taken = root.PostForm(path, {{"email", "ROOT@example.test"}});
  EXPECT_EQ(taken.status, 200);
  EXPECT_THAT(taken.body, HasSubstr("data-form-error"));
  EXPECT_EQ(Reload(ann_).Email, ann_.Email);

  root.Get(path);
  EXPECT_EQ(root.PostForm(path, {{"email", " New.Ann@Example.TEST"}}).status, 302);
  saved = Reload(ann_);
  EXPECT_EQ(saved.Email, "new.ann@example.test");
  // The first save had set this flag; a post without emailVerified takes it away again.
  EXPECT_FALSE(saved.EmailVerified);
}

TEST_F(ConsoleUsersTest, NewUsersWithSmtpOnGetALinkOnlyWhenAskedFor) {
  settings_.SMTPEnabled = true;
  ASSERT_TRUE(db_->SaveSettings(settings_));
  Browser root = SignedIn(root_);
  // An empty type leaves setPasswordType out of the form altogether, as if no choice had been
  // made. A password is posted in both cases, yet the checks below expect no stored hash.
  const auto create = [&](const std::string& email, const std::string& type) {
    root.Get("/admin/users/new");
    core::ResponseParams form{{"email", email}, {"password", "Abcdefgh1-xyz"}};
    if (!type.empty()) {
      form.push_back({"setPasswordType", type});
    }
    return root.PostForm("/admin/users/new?page=2&query=q", form);
  };
  const auto stored = [&](const std::string& email) {
    return db_->GetUserByEmail(email).value().value();
  };

  // No choice posted: no password and no e-mail.
  EXPECT_EQ(create("plain@example.test", "").status, 302);
  EXPECT_TRUE(stored("plain@example.test").PasswordHash.empty());
  EXPECT_TRUE(emailSender_->Sent().empty());

  const HttpResponse linked = create(" Linked@Example.test", "email");
  const data::User user = stored("linked@example.test");
  EXPECT_EQ(linked.Header("Location"),
            server_->Url("/admin/users/" + std::to_string(user.Id) + "/details?page=2&query=q"));
  EXPECT_TRUE(user.PasswordHash.empty());
  EXPECT_FALSE(user.ForgotPasswordCodeEncrypted.empty());
  EXPECT_TRUE(user.ForgotPasswordCodeIssuedAt);
  // The count is one because the user created without a choice caused no mail, so entry 0 is the
  // linked user's.
  ASSERT_EQ(emailSender_->Sent().size(), 1U);
  const core::SendEmailInput mail = emailSender_->Sent()[0];
  EXPECT_EQ(mail.Subject, "Quillora - create a password for your new account");
  // The address is percent-encoded for the link, turning @ into %40, and the link is then escaped
  // for HTML, turning & into &amp;.
  EXPECT_THAT(mail.HtmlBody, HasSubstr("/reset-password?email=linked%40example.test&amp;code="));
  EXPECT_THAT(mail.HtmlBody, HasSubstr("Hello linked@example.test,"));

  // A failure to send shows the error page; the user exists with the stored code.
  emailSender_->FailWith("relay refused");
  // Sending comes after the user and the code are stored, so a failed send does not undo the
  // creation.
  EXPECT_EQ(create("unlucky@example.test", "email").status, 500);
  EXPECT_FALSE(stored("unlucky@example.test").ForgotPasswordCodeEncrypted.empty());
}

TEST_F(ConsoleUsersTest, UnknownOrMalformedUserIdsAnswerTheErrorPage) {
  Browser root = SignedIn(root_);
  // 999 is well formed but has no row, and "abc" is not a number; both end in the same status.
  for (const char* path : {"/admin/users/999/details", "/admin/users/abc/profile"}) {
    EXPECT_EQ(root.Get(path).status, 500) << path;
  }
  root.Get(UserPath(ann_, "consents"));
  // A JSON post gets an answer its script can read, with server_error in the body.
  const HttpResponse json = root.PostJson("/admin/users/999/consents", R"({"consentId":1})");
  EXPECT_EQ(json.status, 500);
  EXPECT_THAT(json.body, HasSubstr("server_error"));
}

}  // namespace
}  // namespace quillora::testing
