// The account area's profile and address pages through the real server: what they show, what a
// post stores, refusals, the one-shot saved notice and the user drop-down of the menu layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/reference/countries.hpp"
#include "core/reference/locales.hpp"
#include "core/reference/time_zones.hpp"
#include "core/token/token_response.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// SignedIn mints this scope unless a test passes another. It opens the profile and address pages
// but brings no admin link, so the menu test signs root in with kBothScopes.
constexpr const char* kAccountScope = "openid authserver:manage-account";
constexpr const char* kBothScopes = "openid authserver:manage-account authserver:admin-website";
constexpr const char* kProfileSaved = "Your profile was saved.";
constexpr const char* kAddressSaved = "Your address was saved.";

// The text from `from` up to the next `to`; "" when `from` is missing.
std::string Between(const std::string& text, std::string_view from, std::string_view to) {
  // The result starts with `from` itself and stops before `to`. When `to` is missing, find returns
  // npos and the oversized count makes substr run to the end of the text. The search for `to`
  // starts at `from`, not after it, so a `to` contained in `from` would cut the result short.
  const auto start = text.find(from);
  if (start == std::string::npos) {
    return "";
  }
  return text.substr(start, text.find(to, start) - start);
}

// A message as the page writes it: apostrophes are escaped like every other value.
std::string Escaped(std::string text) {
  // Searching again from `at` ends because the replacement holds no apostrophe: "can't" becomes
  // "can&apos;t" and the search goes on from the ampersand.
  for (auto at = text.find('\''); at != std::string::npos; at = text.find('\'', at)) {
    text.replace(at, 1, "&apos;");
  }
  return text;
}

int Count(const std::string& text, std::string_view piece) {
  int n = 0;
  // Moving on by one character counts overlapping hits too: "aa" occurs twice in "aaa". An empty
  // piece would match at each position, giving the length plus one.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

class AccountProfileTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    // The audit switch is not a member of the fixture, so it would stay on after a test; TearDown
    // turns it off for whatever runs next in the process.
    ConsoleFixture::SetUp();
    log::SetAuditEnabled(true);
  }
  void TearDown() override { log::SetAuditEnabled(false); }

  // A browser whose HTTP session holds console tokens of `user`.
  Browser SignedIn(const data::User& user, const std::string& scope = kAccountScope) {
    // No sign-in page is involved: the minted tokens go straight into the session under "Jwt", and
    // the session cookie is set by hand. A test that edits the user can still pass the fixture's
    // ann_, because the pages show the stored row.
    Browser browser(*server_);
    browser.SetCookie("quillora",
                      BrowserSession({{"Jwt", server::ToSessionValue(Mint(user, scope))}}));
    return browser;
  }

  // The first value() unwraps the query's result, the second the user that may be absent. Tests
  // check this copy after a post, since ann_ stays as it was in memory.
  data::User Reload(const data::User& user) { return db_->GetUserById(user.Id).value().value(); }

  // Every profile field of the form, as a browser sends it.
  static core::ResponseParams ProfileForm(core::ResponseParams overrides = {}) {
    // The defaults form a valid post with three filled names and seven blanks, so a test names
    // just the fields it cares about.
    core::ResponseParams fields = {
        {"username", "ann"}, {"givenName", "Ann"}, {"middleName", ""}, {"familyName", "Lee"},
        {"nickname", ""},    {"website", ""},      {"gender", ""},     {"dateOfBirth", ""},
        {"zoneInfo", ""},    {"locale", ""},
    };
    // An override replaces the value in place and keeps the field order; {"gender", "3"} turns the
    // blank gender into "3". A name that is not among the defaults is dropped without notice, so a
    // misspelt override leaves the form unchanged. For a repeated name the last value wins.
    for (const auto& [name, value] : overrides) {
      for (auto& field : fields) {
        if (field.first == name) {
          field.second = value;
        }
      }
    }
    return fields;
  }
};

TEST_F(AccountProfileTest, TheProfilePageShowsTheStoredValuesAndBothLists) {
  // The edit starts from the stored row, so that SaveUser writes back the other columns unchanged.
  data::User ann = Reload(ann_);
  ann.GivenName = "Ann";
  ann.FamilyName = "Lee";
  ann.Gender = "female";
  ann.BirthDate = TimePoint(std::chrono::sys_days{std::chrono::year{1990} / 4 / 7});
  ann.ZoneInfoCountryName = "Germany";
  ann.ZoneInfo = "Europe/Berlin";
  ann.Locale = "de-DE";
  ann.Website = "example.com/<script>alert(1)</script>";
  ASSERT_TRUE(db_->SaveUser(ann));

  Browser browser = SignedIn(ann_);
  const HttpResponse page = browser.Get("/account/profile");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("Quillora - Profile"));
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_THAT(page.body, HasSubstr(R"(name="username" value="ann")"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="givenName" value="Ann")"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="dateOfBirth" value="1990-04-07")"));
  // The user holds the word "female" while the list works with numbers: option 0 is Female here,
  // and posting "0" stores "female" again in the post test.
  EXPECT_THAT(page.body, HasSubstr(R"(<option value="0" selected>Female)"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="csrf_token")"));
  EXPECT_THAT(page.body, Not(HasSubstr(kProfileSaved)));
  // Whatever the website holds is text in an attribute, never markup.
  EXPECT_THAT(page.body, HasSubstr(R"(value="example.com/&lt;script&gt;alert(1)&lt;/script&gt;")"));
  EXPECT_THAT(page.body, Not(HasSubstr("<script>alert(1)")));

  // The list is cut out of the page first; otherwise the counts below would take in options and
  // selections of the gender and locale lists.
  const std::string zones = Between(page.body, R"(id="zoneInfo")", "</select>");
  // The page offers one option on top of those in core::GetTimeZones(), hence the plus one. The
  // locale and country lists are counted the same way.
  EXPECT_EQ(Count(zones, "<option"), static_cast<int>(core::GetTimeZones().size()) + 1);
  EXPECT_EQ(Count(zones, " selected"), 1);
  // An option's value joins country and zone with three underscores, so both stored fields must
  // match for it to be selected. The label adds the zone's description, and the Zambia entry shows
  // an option that is not selected.
  EXPECT_THAT(zones, HasSubstr(R"(<option value="Germany___Europe/Berlin" selected>)"
                               "Germany - Europe/Berlin - most of Germany</option>"));
  EXPECT_THAT(zones, HasSubstr(R"(<option value="Zambia___Africa/Maputo">)"
                               "Zambia - Africa/Maputo - Central Africa Time</option>"));
  const std::string locales = Between(page.body, R"(id="locale")", "</select>");
  EXPECT_EQ(Count(locales, "<option"), static_cast<int>(core::GetLocales().size()) + 1);
  EXPECT_THAT(locales, HasSubstr(R"(<option value="de-DE" selected>de-DE - German (Germany))"));
  EXPECT_EQ(Count(locales, " selected"), 1);
}

TEST_F(AccountProfileTest, TheUserMenuShowsNameAndAddressAndTheAdminLinkOnlyToAdministrators) {
  data::User ann = Reload(ann_);
  ann.GivenName = "Ann";
  ann.FamilyName = "Lee";
  ASSERT_TRUE(db_->SaveUser(ann));

  // Ann's token carries the account scope alone, so the admin link must be absent for her while
  // the logout link is there.
  Browser annBrowser = SignedIn(ann_);
  const std::string annPage = annBrowser.Get("/account/profile").body;
  EXPECT_THAT(annPage, HasSubstr(R"(<span class="font-semibold">Ann Lee</span>)"));
  EXPECT_THAT(annPage, HasSubstr("ann@example.test"));
  EXPECT_THAT(annPage, HasSubstr(R"(href="/auth/logout")"));
  EXPECT_THAT(annPage, Not(HasSubstr(R"(href="/admin/clients")")));

  // Without a name the drop-down shows the address alone.
  Browser rootBrowser = SignedIn(root_, kBothScopes);
  const std::string rootPage = rootBrowser.Get("/account/address").body;
  EXPECT_THAT(rootPage, HasSubstr("root@example.test"));
  EXPECT_THAT(rootPage, Not(HasSubstr(R"(<span class="font-semibold">)")));
  EXPECT_THAT(rootPage, HasSubstr(R"(href="/admin/clients")"));
  EXPECT_THAT(rootPage, HasSubstr(R"(href="/auth/logout")"));
}

TEST_F(AccountProfileTest, APostStoresTheProfileAndTheNoticeShowsOnce) {
  // The capture has to exist before the post, or the audit line checked further down would be
  // missed.
  LogCapture logs(LogCapture::Audit::On);
  Browser browser = SignedIn(ann_);
  // The page is opened before posting, as a browser would do it; it carries the csrf_token field
  // of the form.
  ASSERT_EQ(browser.Get("/account/profile").status, 200);
  // The values carry stray blanks on purpose: "  ann_lee " must be stored as "ann_lee", and the
  // website is trimmed likewise. The given name is split into two literals because a hex escape
  // takes in every hex digit that follows, so the "a" after \xAD would otherwise become part of
  // the escape.
  const HttpResponse posted = browser.PostForm(
      "/account/profile", ProfileForm({{"username", "  ann_lee "},
                                       {"givenName",
                                        " Ana Mar\xC3\xAD"
                                        "a "},
                                       {"middleName", "Jo"},
                                       {"familyName", "O'Neil-Lee"},
                                       {"nickname", "annie"},
                                       {"website", " https://ann.example.com/blog "},
                                       {"gender", "0"},
                                       {"dateOfBirth", "1990-04-07"},
                                       {"zoneInfo", "Zambia___Africa/Maputo"},
                                       {"locale", "fr-FR"}}));
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(posted.Header("Location"), server_->Url("/account/profile"));

  const data::User ann = Reload(ann_);
  EXPECT_EQ(ann.Username, "ann_lee");
  EXPECT_EQ(ann.GivenName,
            "Ana Mar\xC3\xAD"
            "a");
  EXPECT_EQ(ann.MiddleName, "Jo");
  EXPECT_EQ(ann.FamilyName, "O'Neil-Lee");
  EXPECT_EQ(ann.Nickname, "annie");
  EXPECT_EQ(ann.Website, "https://ann.example.com/blog");
  // The posted "0" is turned into the stored word.
  EXPECT_EQ(ann.Gender, "female");
  EXPECT_EQ(ann.GetDateOfBirthFormatted(), "1990-04-07");
  // "Zambia___Africa/Maputo" is split at the three underscores into two columns.
  EXPECT_EQ(ann.ZoneInfoCountryName, "Zambia");
  EXPECT_EQ(ann.ZoneInfo, "Africa/Maputo");
  EXPECT_EQ(ann.Locale, "fr-FR");
  // The whole details object is matched, closing brace included, so an added or reordered key
  // breaks this check.
  EXPECT_TRUE(logs.Contains(
      R"(audit: updated_user_profile; details: {"loggedInUser":"subject-ann","userId":)" +
      std::to_string(ann.Id) + "}"));

  // The post answered with a redirect and did not show the notice itself. This first GET shows it
  // and uses it up; the second GET, three lines on, must come without it. An extra GET between
  // post and check would swallow the notice.
  const HttpResponse after = browser.Get("/account/profile");
  EXPECT_THAT(after.body, HasSubstr(kProfileSaved));
  EXPECT_THAT(after.body, HasSubstr(R"(<option value="Zambia___Africa/Maputo" selected>)"));
  EXPECT_THAT(browser.Get("/account/profile").body, Not(HasSubstr(kProfileSaved)));
}

TEST_F(AccountProfileTest, AnEmptyFormClearsEveryProfileClaim) {
  data::User ann = Reload(ann_);
  ann.GivenName = "Ann";
  ann.Nickname = "annie";
  ann.Website = "example.com";
  ann.Gender = "other";
  ann.BirthDate = TimePoint(std::chrono::sys_days{std::chrono::year{1990} / 4 / 7});
  ann.ZoneInfoCountryName = "Germany";
  ann.ZoneInfo = "Europe/Berlin";
  ann.Locale = "de-DE";
  ASSERT_TRUE(db_->SaveUser(ann));

  Browser browser = SignedIn(ann_);
  browser.Get("/account/profile");
  // These three fields are the ones ProfileForm fills by default, so blanking them makes the whole
  // form empty. The 302 shows that even an empty username is accepted.
  core::ResponseParams empty =
      ProfileForm({{"username", ""}, {"givenName", ""}, {"familyName", ""}});
  ASSERT_EQ(browser.PostForm("/account/profile", empty).status, 302);
  ann = Reload(ann_);
  // Pointers to the members let one loop check the ten text claims; the birth date is checked
  // apart because it is an optional, and clearing it must leave no value, not the epoch.
  for (const std::string* field :
       {&ann.Username, &ann.GivenName, &ann.MiddleName, &ann.FamilyName, &ann.Nickname,
        &ann.Website, &ann.Gender, &ann.ZoneInfoCountryName, &ann.ZoneInfo, &ann.Locale}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(ann.BirthDate, std::nullopt);
}

TEST_F(AccountProfileTest, ARefusedPostShowsTheMessageWithTheValuesAsTypedAndStoresNothing) {
  // Every case changes one field of an otherwise valid form, so the message can come from that
  // field alone. "A" is one character short of the minimum, 2023-02-30 has the right format but is
  // no calendar day, and gender "3" lies past Other, which is 2. "Germany___Europe/Atlantis" has
  // the right shape but an unknown zone, which earns a message, whereas a wrong shape ends in a
  // 500.
  const struct {
    core::ResponseParams fields;
    std::string message;
  } cases[] = {
      {{{"username", "1ab"}},
       "Usernames must start with a letter and consist only of letters, numbers, and "
       "underscores. They must be between 2 and 24 characters long."},
      {{{"username", "root"}}, "Sorry, this username is already taken."},
      {{{"givenName", "A"}},
       "Please enter a valid given name. It should contain only letters, spaces, hyphens, "
       "and apostrophes and be between 2 and 48 characters in length."},
      {{{"website", "javascript:alert(document.cookie)"}}, "Please enter a valid website URL."},
      {{{"gender", "3"}}, "Gender is invalid."},
      {{{"dateOfBirth", "2023-02-30"}},
       "The date of birth is invalid. Please use the format YYYY-MM-DD."},
      // The server's clock stands at 2024-05-01 12:00 UTC.
      {{{"dateOfBirth", "2024-05-02"}}, "The date of birth can't be in the future."},
      {{{"zoneInfo", "Germany___Europe/Atlantis"}}, "The zone info is invalid."},
      {{{"locale", "xx-XX"}}, "The locale is invalid."},
  };
  Browser browser = SignedIn(ann_);
  browser.Get("/account/profile");
  for (const auto& c : cases) {
    const HttpResponse page = browser.PostForm("/account/profile", ProfileForm(c.fields));
    // A refusal renders the form again with status 200; a stored profile answers 302, so the
    // status tells the two apart.
    ASSERT_EQ(page.status, 200) << c.message;
    // Without Escaped, "The date of birth can't be in the future." would not be found, as the page
    // writes can&apos;t.
    EXPECT_THAT(page.body, HasSubstr(Escaped(c.message)));
    EXPECT_THAT(page.body, HasSubstr(R"(role="alert")"));
    EXPECT_THAT(page.body, Not(HasSubstr(kProfileSaved)));
  }
  // Each of these posts but the third also sent the valid given name "Ann". That it is still blank
  // shows that one bad field keeps the whole form from being stored.
  EXPECT_EQ(Reload(ann_).Username, "ann");
  EXPECT_EQ(Reload(ann_).GivenName, "");

  // The bad username is enough to refuse this form. The other fields must come back as typed:
  // "1990-4-7" is not padded to the proper format, the markup in the website is escaped, and the
  // lists select the posted options, not the stored ones.
  const HttpResponse typed =
      browser.PostForm("/account/profile", ProfileForm({{"username", "1ab"},
                                                        {"website", "example.com/<b>"},
                                                        {"gender", "2"},
                                                        {"dateOfBirth", "1990-4-7"},
                                                        {"zoneInfo", "Zambia___Africa/Maputo"},
                                                        {"locale", "fr-FR"}}));
  EXPECT_THAT(typed.body, HasSubstr(R"(name="username" value="1ab")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(name="website" value="example.com/&lt;b&gt;")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(name="dateOfBirth" value="1990-4-7")"));
  EXPECT_THAT(typed.body, HasSubstr(R"(<option value="2" selected>Other)"));
  EXPECT_THAT(typed.body, HasSubstr(R"(<option value="Zambia___Africa/Maputo" selected>)"));
  EXPECT_THAT(typed.body, HasSubstr(R"(<option value="fr-FR" selected>)"));
}

TEST_F(AccountProfileTest, AZoneInfoThatIsNotCountryAndZoneIsAServerError) {
  Browser browser = SignedIn(ann_);
  browser.Get("/account/profile");
  // The value must split into exactly two parts at "___". The first sample gives one part and the
  // second gives three.
  for (const char* zoneInfo : {"Europe/Berlin", "Germany___Europe/Berlin___x"}) {
    const HttpResponse page =
        browser.PostForm("/account/profile", ProfileForm({{"zoneInfo", zoneInfo}}));
    EXPECT_EQ(page.status, 500) << zoneInfo;
  }
  // ProfileForm sent "Lee" both times, so a blank family name proves that nothing was saved before
  // the error.
  EXPECT_EQ(Reload(ann_).FamilyName, "");
}

TEST_F(AccountProfileTest, ThePagesSitBehindTheAccountGuard) {
  for (const char* path : {"/account/profile", "/account/address"}) {
    // A fresh browser for each path keeps cookies from the first redirect out of the second
    // request.
    Browser anonymous(*server_);
    const HttpResponse res = anonymous.Get(path);
    EXPECT_EQ(res.status, 302) << path;
    EXPECT_THAT(res.Header("Location"), StartsWith(server_->Url("/auth/authorize?"))) << path;
  }
}

TEST_F(AccountProfileTest, TheAddressPageStoresSanitisedFieldsAndShowsTheNoticeOnce) {
  LogCapture logs(LogCapture::Audit::On);
  Browser browser = SignedIn(ann_);
  const HttpResponse page = browser.Get("/account/address");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("Quillora - Address"));
  const std::string countries = Between(page.body, R"(id="addressCountry")", "</select>");
  EXPECT_EQ(Count(countries, "<option"), static_cast<int>(core::GetCountries().size()) + 1);
  // The value is the three-letter country code. The two code points before the name are the
  // regional indicators D and E, which display together as the German flag.
  EXPECT_THAT(countries,
              HasSubstr("<option value=\"DEU\">\U0001F1E9\U0001F1EA - Germany</option>"));
  // Ann has no country stored yet, and in that case no option is marked, not even the additional
  // one.
  EXPECT_EQ(Count(countries, " selected"), 0);

  // Two kinds of markup are sent: the b tags go but their text stays, giving "Main Street 1" after
  // trimming, while the script element goes together with its content, so
  // "<script>x</script>Berlin" leaves "Berlin".
  const HttpResponse posted =
      browser.PostForm("/account/address", {{"addressLine1", " <b>Main</b> Street 1 "},
                                            {"addressLine2", "Flat 2"},
                                            {"addressLocality", "Berlin"},
                                            {"addressRegion", "<script>x</script>Berlin"},
                                            {"addressPostalCode", "10115"},
                                            {"addressCountry", "DEU"}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(posted.Header("Location"), server_->Url("/account/address"));
  const data::User ann = Reload(ann_);
  EXPECT_EQ(ann.AddressLine1, "Main Street 1");
  EXPECT_EQ(ann.AddressLine2, "Flat 2");
  EXPECT_EQ(ann.AddressLocality, "Berlin");
  EXPECT_EQ(ann.AddressRegion, "Berlin");
  EXPECT_EQ(ann.AddressPostalCode, "10115");
  EXPECT_EQ(ann.AddressCountry, "DEU");
  EXPECT_TRUE(logs.Contains(
      R"(audit: updated_user_address; details: {"loggedInUser":"subject-ann","userId":)" +
      std::to_string(ann.Id) + "}"));

  // As on the profile page, the first GET after the redirect uses up the notice, so the order of
  // these two GETs matters.
  const HttpResponse after = browser.Get("/account/address");
  EXPECT_THAT(after.body, HasSubstr(kAddressSaved));
  EXPECT_THAT(after.body, HasSubstr(R"(name="addressLine1" value="Main Street 1")"));
  EXPECT_THAT(after.body, HasSubstr(R"(<option value="DEU" selected>)"));
  EXPECT_THAT(browser.Get("/account/address").body, Not(HasSubstr(kAddressSaved)));
}

TEST_F(AccountProfileTest, ARefusedAddressKeepsTheTypedValuesAndStoresNothing) {
  Browser browser = SignedIn(ann_);
  browser.Get("/account/address");
  std::string line;
  // The limit of 60 is measured in bytes: this letter takes two in UTF-8, so 31 of them make 62
  // bytes and are refused although they are only 31 characters.
  for (int i = 0; i < 31; ++i) {
    line += "\xC3\xA9";  // 62 bytes
  }
  HttpResponse page =
      browser.PostForm("/account/address", {{"addressLine1", line}, {"addressCountry", "DEU"}});
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body,
              HasSubstr("Please ensure the address line 1 is no longer than 60 characters."));
  // The line comes back whole, not cut to the limit, so that the user can shorten it.
  EXPECT_THAT(page.body, HasSubstr(R"(name="addressLine1" value=")" + line + "\""));
  EXPECT_THAT(page.body, HasSubstr(R"(<option value="DEU" selected>)"));

  // "Lyon" is acceptable in itself; the unknown country alone refuses the form, and the blank
  // locality read back below shows that no part of it was stored.
  page = browser.PostForm("/account/address",
                          {{"addressLocality", "Lyon"}, {"addressCountry", "XYZ"}});
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Invalid country."));
  EXPECT_THAT(page.body, HasSubstr(R"(name="addressLocality" value="Lyon")"));
  EXPECT_EQ(Reload(ann_).AddressLocality, "");
  EXPECT_EQ(Reload(ann_).AddressCountry, "");
}

}  // namespace
}  // namespace quillora::testing
