// The sign-in, consent, logout and account pages rendered from the real template tree with the
// data their handlers put in: form targets, field names, escaping and the optional parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/render/renderer.hpp"
#include "server/render/template_helpers.hpp"
#include "test_trees.hpp"

namespace quillora::server::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::string_view kAuth = "/layouts/auth_layout.html";
constexpr std::string_view kMenu = "/layouts/menu_layout.html";
constexpr std::string_view kNoMenu = "/layouts/no_menu_layout.html";
// The field reaches the templates as finished markup, so they must write it unescaped. Form
// searches for exactly this text, and an escaped copy would not match.
constexpr std::string_view kCsrf = R"(<input type="hidden" name="csrf_token" value="tok+/=">)";
// Every special character of HTML, to see that user values arrive escaped.
constexpr std::string_view kNasty = R"(a"b'c<d>&e)";
// The apostrophe is expected as the named entity; a numeric one would fail these tests though
// browsers read both alike.
constexpr std::string_view kNastyEscaped = "a&quot;b&apos;c&lt;d&gt;&amp;e";

// Renders pages from the real template folder with hand-made handler data, then cuts forms,
// controls and the side menu out of the HTML so that a check can't be met by text elsewhere on the
// page.
class PageTemplatesTest : public ::testing::Test {
 protected:
  PageTemplatesTest()
      : templates_(MakeDirectoryTree(testing::SourceDir() + "/web/templates")),
        renderer_(*templates_) {
    page_.appName = "Acme";
    // The listing offers a single picture, so the random choice for the left panel can only be
    // img7.jpg and the tests can name it.
    page_.listStaticDir = [](std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"img7.jpg"};
    };
  }

  // The data is taken by value because the CSRF field is added to it here, which leaves the
  // caller's object as it was. A failed render is recorded and yields an empty string: the ASSERT
  // macros can't be used in a function that returns a value.
  std::string Render(std::string_view layout, std::string_view pagePath, Json json) {
    json["csrfField"] = kCsrf;
    auto html = renderer_.Render(page_, layout, pagePath, ToData(json));
    EXPECT_TRUE(html.has_value()) << pagePath << ": " << html.error().Message();
    const std::string out = html.value_or("");
    // Double braces in the output would mean that a template tag was left unprocessed.
    EXPECT_THAT(out, Not(HasSubstr("{{"))) << pagePath;
    return out;
  }

  // The form that posts to `action`, from its opening tag to its end; empty when there is none.
  // Each form must carry the CSRF field, or the post is refused.
  static std::string Form(const std::string& html, std::string_view action) {
    // The match needs method and action side by side, in this order and with double quotes, so the
    // templates have to write their form tags that way.
    const std::string marker = R"(method="post" action=")" + std::string(action) + "\"";
    const size_t at = html.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no form posting to " << action;
      return "";
    }
    // The marker lies inside the opening tag, so the start is found by searching backwards from it
    // and the end by searching forwards.
    const size_t begin = html.rfind("<form", at);
    const size_t end = html.find("</form>", at);
    std::string form = html.substr(begin, end - begin);
    EXPECT_THAT(form, HasSubstr(kCsrf)) << action;
    return form;
  }

  // The opening tag of the control named `name`; empty when there is none.
  static std::string Control(const std::string& html, std::string_view name) {
    // The closing quote is part of the search text, so looking for "consent1" does not stop at
    // "consent10".
    const size_t at = html.find("name=\"" + std::string(name) + "\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no control named " << name;
      return "";
    }
    // The tag runs from the nearest "<" before the name to the first ">" after it. This works with
    // hostile values only because they arrive escaped: a raw ">" in a value would cut the tag
    // short.
    const size_t begin = html.rfind('<', at);
    return html.substr(begin, html.find('>', at) + 1 - begin);
  }

  // The side menu of the menu layout.
  static std::string SideMenu(const std::string& html) {
    // The slice starts at the aside tag and stops before its closing tag. Without an aside, substr
    // throws and the test fails.
    const size_t begin = html.find("<aside");
    return html.substr(begin, html.find("</aside>", begin) - begin);
  }

  // Members are built in the order of declaration, and the renderer is constructed from the tree,
  // so the tree has to stay above it.
  std::unique_ptr<FileTree> templates_;
  TemplateRenderer renderer_;
  PageContext page_;
};

TEST_F(PageTemplatesTest, PasswordPageLinksForgotPasswordOnlyWithSmtpAndAlwaysLinksRegister) {
  for (const bool smtpEnabled : {false, true}) {
    const std::string html = Render(kAuth, "/auth_pwd.html", {{"smtpEnabled", smtpEnabled}});
    // Comparing the presence of the link with the flag checks both directions: shown with SMTP,
    // and left out without it.
    EXPECT_EQ(html.find(R"(href="/forgot-password")") != std::string::npos, smtpEnabled);
    EXPECT_NE(html.find(R"(href="/account/register")"), std::string::npos);
    EXPECT_NE(html.find("Don't have an account yet?"), std::string::npos);
  }
}

TEST_F(PageTemplatesTest, PasswordPageKeepsTheTypedAddressAndShowsTheError) {
  const std::string html =
      Render(kAuth, "/auth_pwd.html", {{"email", kNasty}, {"error", "Authentication <failed>."}});
  EXPECT_THAT(html, HasSubstr("<title>Acme - Password authentication</title>"));
  EXPECT_THAT(html, HasSubstr(R"(src="/static/images/left-panel/img7.jpg")"));
  const std::string form = Form(html, "/auth/pwd");
  // Controls are looked up in the cut-out form and not in the whole page, which also proves that
  // they are posted with it.
  const std::string email = Control(form, "email");
  EXPECT_THAT(email, HasSubstr(R"(value=")" + std::string(kNastyEscaped) + "\""));
  EXPECT_THAT(email, HasSubstr(R"(autocomplete="username")"));
  const std::string password = Control(form, "password");
  EXPECT_THAT(password, HasSubstr(R"(type="password")"));
  EXPECT_THAT(password, HasSubstr(R"(autocomplete="current-password")"));
  // The error text goes through HTML escaping like the address does, so its angle brackets become
  // entities.
  EXPECT_THAT(form, HasSubstr("Authentication &lt;failed&gt;."));
  // With the address known, the cursor starts in the password field.
  EXPECT_THAT(email, Not(HasSubstr("autofocus")));
  EXPECT_THAT(password, HasSubstr("autofocus"));

  const std::string empty = Render(kAuth, "/auth_pwd.html", Json::object());
  // The space after the empty value is part of the match: the attribute must be written out empty
  // and be followed by another one.
  EXPECT_THAT(Control(empty, "email"), HasSubstr(R"(value="" )"));
  EXPECT_THAT(Control(empty, "email"), HasSubstr("autofocus"));
  EXPECT_THAT(Control(empty, "password"), Not(HasSubstr("autofocus")));
  // Without an error in the data the alert box is left out altogether, not shown empty.
  EXPECT_THAT(empty, Not(HasSubstr(R"(role="alert")")));
}

TEST_F(PageTemplatesTest, OneTimeCodePagesPostTheCode) {
  // The sign-in page and the enrolment page post to the same address with the same field name.
  // Both get the full enrolment data here, so one loop can check what they share.
  for (const char* pagePath : {"/auth_otp.html", "/auth_otp_enrollment.html"}) {
    const std::string html = Render(kAuth, pagePath,
                                    {{"error", "Incorrect OTP Code & <more>"},
                                     {"base64Image", "iVBORw0+/="},
                                     {"secretKey", "JBFHX9CSUMMI2IFV"}});
    const std::string form = Form(html, "/auth/otp");
    const std::string otp = Control(form, "otp");
    EXPECT_THAT(otp, HasSubstr(R"(autocomplete="one-time-code")")) << pagePath;
    EXPECT_THAT(otp, HasSubstr(R"(inputmode="numeric")")) << pagePath;
    EXPECT_THAT(otp, HasSubstr("autofocus")) << pagePath;
    EXPECT_THAT(form, HasSubstr("Incorrect OTP Code &amp; &lt;more&gt;")) << pagePath;
  }
  // With neither a picture nor an error in the data, the page must show no inline image and no
  // alert.
  const std::string plain = Render(kAuth, "/auth_otp.html", Json::object());
  EXPECT_THAT(plain, Not(HasSubstr("data:image/png")));
  EXPECT_THAT(plain, Not(HasSubstr(R"(role="alert")")));
}

TEST_F(PageTemplatesTest, EnrolmentPageShowsTheQrCodeAndTheKey) {
  const std::string html = Render(
      kAuth, "/auth_otp_enrollment.html",
      {{"base64Image", "iVPSCm6JIwd+/ULY="}, {"secretKey", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"}});
  // The plus sign, the slash and the equals sign belong to the Base64 alphabet and must reach the
  // data URL unchanged, or the picture would not decode.
  EXPECT_THAT(html, HasSubstr(R"(<img src="data:image/png;base64,iVBORw0KGgo+/AAA=")"));
  // The closing tag right after the key shows that the whole key is the text of the element, with
  // nothing cut off or appended.
  EXPECT_THAT(html, HasSubstr(">JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI</code>"));
}

TEST_F(PageTemplatesTest, ConsentPageListsTheScopesByIndex) {
  // Twelve scopes take the index into two digits, which catches fields numbered wrongly from 10
  // on. Only number 10 is marked as consented before, so the two cases can be told apart.
  Json scopes = Json::array();
  for (int i = 0; i < 12; ++i) {
    scopes.push_back({{"Index", i},
                      {"Scope", "api:perm" + std::to_string(i)},
                      {"Description", "Permission perm" + std::to_string(i) + " on resource api"},
                      {"AlreadyConsented", i == 10}});
  }
  // Only the scope name is replaced; the description of entry 0 stays as built, so the loop below
  // still finds its text.
  scopes[0]["Scope"] = kNasty;
  const std::string html = Render(kAuth, "/consent.html",
                                  {{"clientIdentifier", "orders-web"},
                                   {"clientDescription", "Orders <beta>"},
                                   {"scopes", scopes}});
  EXPECT_THAT(html, HasSubstr(R"(src="/static/images/left-panel/img7.jpg")"));
  EXPECT_THAT(html, HasSubstr("orders-web - Orders &lt;beta&gt;"));
  const std::string form = Form(html, "/auth/consent");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    // The id and the name must carry the same index, which comes from the Index value of the
    // scope.
    EXPECT_THAT(form, HasSubstr(R"(<input type="checkbox" id="consent)" + n + R"(" name="consent)" +
                                n + "\""));
    EXPECT_THAT(form, HasSubstr("Permission perm" + n + " on resource api"));
  }
  // Indexes run from 0 to 11, so a control numbered 12 would mean the numbering is off by one.
  EXPECT_THAT(form, Not(HasSubstr(R"(name="consent12")")));
  EXPECT_THAT(form, HasSubstr(std::string(kNastyEscaped) + "</span>"));
  // Every box starts ticked, consented before or not.
  size_t checked = 0;
  // The search result is stored in the loop condition, and the increment steps past the hit;
  // without it the same position would be found forever.
  for (size_t at = 0; (at = form.find(" checked>", at)) != std::string::npos; ++at) {
    ++checked;
  }
  EXPECT_EQ(checked, 12u);
  EXPECT_THAT(form, HasSubstr(R"(name="btnSubmit" value="submit")"));
  EXPECT_THAT(form, HasSubstr(R"(name="btnCancel" value="cancel")"));
  // The default button of the form (the one Enter presses) is the one that consents.
  EXPECT_LT(form.find("btnSubmit"), form.find("btnCancel"));

  // With an empty description the name is followed directly by the closing tag, so the " - "
  // separator must be dropped too. An empty scope list must still render.
  const std::string bare = Render(
      kAuth, "/consent.html",
      {{"clientIdentifier", "orders-web"}, {"clientDescription", ""}, {"scopes", Json::array()}});
  EXPECT_THAT(bare, HasSubstr(">orders-web</strong>"));
}

TEST_F(PageTemplatesTest, LogoutPagesAskAndReportErrors) {
  const std::string html = Render(kAuth, "/logout_consent.html", Json::object());
  EXPECT_THAT(html, HasSubstr("Are you sure you want to logout?"));
  EXPECT_THAT(html, HasSubstr(R"(src="/static/images/left-panel/img7.jpg")"));
  const std::string form = Form(html, "/auth/logout");
  EXPECT_THAT(
      form,
      HasSubstr(
          R"(<button type="submit" class="btn btn-primary sm:flex-1" autofocus>Yes</button>)"));
  // The button for No goes back in the browser history. Its type has to be "button", because a
  // button in a form submits by default and would log the user out.
  EXPECT_THAT(form, HasSubstr("history.back()"));
  EXPECT_THAT(form, HasSubstr(R"(type="button")"));
  EXPECT_THAT(form, HasSubstr(">No</button>"));

  // One title value feeds both the document title, after the application name, and the heading of
  // the page.
  const std::string error =
      Render(kNoMenu, "/auth_error.html",
             {{"title", "Logout error"},
              {"error", "The id_token_hint parameter is invalid: the iss claim is missing."}});
  EXPECT_THAT(error, HasSubstr("<title>Acme - Logout error</title>"));
  EXPECT_THAT(error, HasSubstr(">Logout error</h1>"));
  EXPECT_THAT(error, HasSubstr("the iss claim is missing."));
}

// Sample data for the account forms that also covers the optional parts: an empty middle name, a
// time zone with no comment, and list entries without a Selected key, which must count as not
// selected. Only GenderMale is set, so the other genders have no key at all.
Json ProfileData() {
  return {
      {"user",
       {{"Username", kNasty},
        {"GivenName", "Ana"},
        {"MiddleName", ""},
        {"FamilyName", "O'Neil"},
        {"Nickname", "ana"},
        {"Website", "https://ana.example.com/?a=1&b=2"},
        {"GenderMale", true},
        {"DateOfBirth", "1990-04-12"}}},
      {"timezones",
       Json::array(
           {{{"CountryName", "Portugal"},
             {"Zone", "Atlantic/Azores"},
             {"Comments", "Azores"},
             {"Selected", true}},
            {{"CountryName", "Côte d'Ivoire"}, {"Zone", "Africa/Abidjan"}, {"Comments", ""}}})},
      {"locales", Json::array({{{"Id", "pt-PT"}, {"Value", "Portuguese (Portugal)"}},
                               {{"Id", "zh-Hant-TW"},
                                {"Value", "Chinese (Traditional, Taiwan)"},
                                {"Selected", true}}})},
  };
}

TEST_F(PageTemplatesTest, ProfilePageFillsTheFormFromTheUser) {
  page_.urlPath = "/account/profile";
  const std::string html = Render(kMenu, "/account_profile.html", ProfileData());
  // Account pages use the menu layout and are not among the pages with a left-panel picture, so no
  // trace of the panel may appear.
  EXPECT_THAT(html, Not(HasSubstr("left-panel")));
  const std::string form = Form(html, "/account/profile");
  // Expected values are in their escaped form: the apostrophe of O'Neil and the ampersand in the
  // website address are entities in the HTML.
  const std::pair<const char*, std::string> fields[] = {
      {"username", std::string(kNastyEscaped)},
      {"givenName", "Ana"},
      {"middleName", ""},
      {"familyName", "O&apos;Neil"},
      {"nickname", "ana"},
      {"website", "https://ana.example.com/?a=1&amp;b=2"},
      {"dateOfBirth", "1990-04-12"},
  };
  // The closing quote in the search text makes each value match as a whole, so the empty middle
  // name must come out as an empty attribute.
  for (const auto& [name, value] : fields) {
    EXPECT_THAT(Control(form, name), HasSubstr("value=\"" + value + "\"")) << name;
  }
  EXPECT_THAT(Control(form, "username"), HasSubstr("autofocus"));
  EXPECT_THAT(Control(form, "dateOfBirth"), HasSubstr(R"(placeholder="YYYY-MM-DD")"));
  // The raw string spans four lines, so the line breaks and the indentation of the template are
  // compared as well. Reindenting the options in the page breaks this check. Male is the only one
  // of the four that may be selected.
  EXPECT_THAT(form, HasSubstr(R"(<option value="">Not set</option>
            <option value="0">Female</option>
            <option value="1" selected>Male</option>
            <option value="2">Other</option>)"));
  // The option value joins country and zone with three underscores, so one field carries both. The
  // label joins the same parts with " - " and ends with the comment.
  EXPECT_THAT(
      form,
      HasSubstr(
          R"(<option value="Portugal___Atlantic/Azores" selected>Portugal - Atlantic/Azores - Azores</option>)"));
  // An empty comment also drops its separator, so the label ends with the zone. The apostrophe is
  // escaped in the value and in the label, while the accented letter passes through unchanged.
  EXPECT_THAT(
      form,
      HasSubstr(
          R"(<option value="Côte d&apos;Ivoire___Africa/Abidjan">Côte d&apos;Ivoire - Africa/Abidjan</option>)"));
  EXPECT_THAT(form, HasSubstr(R"(<option value="pt-PT">pt-PT - Portuguese (Portugal)</option>)"));
  EXPECT_THAT(
      form,
      HasSubstr(
          R"(<option value="zh-Hant-TW" selected>zh-Hant-TW - Chinese (Traditional, Taiwan)</option>)"));
  // The three lists must lie inside the form, or the browser would not send them with the other
  // fields.
  for (const char* select : {R"(name="gender")", R"(name="zoneInfo")", R"(name="locale")"}) {
    EXPECT_THAT(form, HasSubstr(select));
  }
  // A first visit has neither the saved flag nor an error, so neither message may show.
  EXPECT_THAT(form, Not(HasSubstr("saved")));
  EXPECT_THAT(form, Not(HasSubstr(R"(role="alert")")));
}

TEST_F(PageTemplatesTest, AccountPagesShowTheSavedNoticeAndTheError) {
  struct Case {
    std::string_view page;
    std::string notice;
  };
  const Case cases[] = {{"/account_profile.html", "Your profile was saved."},
                        {"/account_address.html", "Your address was saved."}};
  for (const auto& c : cases) {
    // The profile data also goes to the address page. It holds no address and no countries there,
    // so the page must render without them.
    Json data = ProfileData();
    data["savedSuccessfully"] = true;
    EXPECT_THAT(Render(kMenu, c.page, data), HasSubstr(c.notice)) << c.page;
    // The flag is removed before the error is set, so the second render shows the error alone and
    // proves that the notice depends on the flag.
    data.erase("savedSuccessfully");
    data["error"] = "Please enter a valid <given name>.";
    const std::string html = Render(kMenu, c.page, data);
    EXPECT_THAT(html, Not(HasSubstr(c.notice))) << c.page;
    EXPECT_THAT(html, HasSubstr("Please enter a valid &lt;given name&gt;.")) << c.page;
  }
}

TEST_F(PageTemplatesTest, AddressPageOffersTheCountriesWithTheirFlags) {
  page_.urlPath = "/account/address";
  // Each flag is a pair of regional indicator characters, P and T for Portugal, that is shown as
  // one symbol. The three-letter code is the value sent back by the form.
  const std::string html = Render(
      kMenu, "/account_address.html",
      {{"address",
        {{"AddressLine1", kNasty},
         {"AddressLine2", "Floor 2"},
         {"AddressLocality", "Lisboa"},
         {"AddressRegion", "Lisboa"},
         {"AddressPostalCode", "1100-048"},
         {"AddressCountry", "PRT"}}},
       {"countries",
        Json::array({{{"Alpha3", "PRT"},
                      {"Flag", "\U0001F1F5\U0001F1F9"},
                      {"Name", "Portugal"},
                      {"Selected", true}},
                     {{"Alpha3", "ZMB"}, {"Flag", "\U0001F1FF\U0001F1F2"}, {"Name", "Zambia"}}})}});
  const std::string form = Form(html, "/account/address");
  const std::pair<const char*, std::string> fields[] = {
      {"addressLine1", std::string(kNastyEscaped)},
      {"addressLine2", "Floor 2"},
      {"addressLocality", "Lisboa"},
      {"addressRegion", "Lisboa"},
      {"addressPostalCode", "1100-048"},
  };
  for (const auto& [name, value] : fields) {
    EXPECT_THAT(Control(form, name), HasSubstr("value=\"" + value + "\"")) << name;
  }
  EXPECT_THAT(Control(form, "addressCountry"), HasSubstr("country-flags"));
  // The selected attribute comes from the Selected key of the entry. Zambia has no such key, so
  // its option must be plain.
  EXPECT_THAT(form,
              HasSubstr("<option value=\"PRT\" selected>\U0001F1F5\U0001F1F9 - Portugal</option>"));
  EXPECT_THAT(form, HasSubstr("<option value=\"ZMB\">\U0001F1FF\U0001F1F2 - Zambia</option>"));
}

TEST_F(PageTemplatesTest, AccountMenuMarksThePageAndLinksAdminOnlyForAdmins) {
  page_.urlPath = "/account/address";
  // Only the aside is searched, so links elsewhere in the layout can neither satisfy nor break
  // these checks. An empty data object is enough for the menu.
  std::string menu = SideMenu(Render(kMenu, "/account_address.html", Json::object()));
  EXPECT_THAT(menu, HasSubstr(R"(<a href="/account/address" class="active">Address</a>)"));
  EXPECT_THAT(menu, HasSubstr(R"(<a href="/account/profile" class="">Profile</a>)"));
  for (const char* path : {"/account/email", "/account/phone", "/account/change-password",
                           "/account/otp", "/account/manage-consents", "/account/sessions"}) {
    // Inactive entries keep an empty class attribute, so the full text of the tag shows that none
    // of them is marked.
    EXPECT_THAT(menu, HasSubstr("<a href=\"" + std::string(path) + "\" class=\"\">")) << path;
  }
  EXPECT_THAT(menu, Not(HasSubstr(R"(href="/admin/clients")")));
  EXPECT_THAT(menu, HasSubstr(R"(<a href="/auth/logout">)"));

  page_.isAdmin = true;
  // The path belongs to a step below the phone page and still marks Phone. The page rendered is
  // the profile page, so the mark follows the request path and not the template.
  page_.urlPath = "/account/phone-verify";
  menu = SideMenu(Render(kMenu, "/account_profile.html", Json::object()));
  EXPECT_THAT(menu, HasSubstr(R"(<a href="/account/phone" class="active">Phone</a>)"));
  EXPECT_THAT(menu, HasSubstr(R"(<a href="/admin/clients">)"));
}

}  // namespace
}  // namespace quillora::server::render
