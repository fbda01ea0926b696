// The console's client and resource pages rendered from the real template tree with the data
// their handlers put in: each form posts to its page with the CSRF field, typed values arrive
// escaped, the tab bar marks the page, and the system-level records are shown read-only.
#include <string>
#include <string_view>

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

constexpr std::string_view kMenu = "/layouts/menu_layout.html";
// Form looks for this exact text, so the templates must emit the field as markup, with the +, /
// and = of the token unchanged.
constexpr std::string_view kCsrf = R"(<input type="hidden" name="csrf_token" value="tok+/=">)";
// Holds the five characters that matter in HTML text and attributes. The escaped form below fixes
// the spelling too: named entities such as &quot; and &apos;, not numeric ones.
constexpr std::string_view kNasty = R"(a"b'c<d>&e)";
constexpr std::string_view kNastyEscaped = "a&quot;b&apos;c&lt;d&gt;&amp;e";

// The strings are tested with *p.action and *p.tab, so a page without a form or tab bar needs "",
// not a null pointer. Action and tab can differ, because a sub-page may mark its parent's tab.
struct AdminPage {
  const char* page;
  const char* action;  // the form's target; "" for pages without a form
  const char* tab;     // the active tab's link; "" for pages without a tab bar
  Json data;
};

// One record of each kind, holding the nasty text wherever the pages show typed values.
Json Client(bool system) {
  return {{"ClientId", 7},          {"ClientIdentifier", kNasty},       {"Description", kNasty},
          {"Enabled", true},        {"AuthorizationCodeEnabled", true}, {"IsPublic", false},
          {"ClientSecret", kNasty}, {"IsSystemLevelClient", system}};
}

// Ids 7 and 9 in the records must match those in the expected paths. The key spelling follows each
// page's data: client fields are capitalised under "client", the resource settings and permissions
// pages read lower-case keys at the top level, and the resource delete page has a capitalised
// "resource" object of its own. The system flag therefore has to be set in all three shapes.
std::vector<AdminPage> Pages(bool system) {
  const Json client = Client(system);
  const Json resource = {{"resourceId", 9},
                         {"resourceIdentifier", kNasty},
                         {"description", kNasty},
                         {"resourceDescription", kNasty},
                         {"isSystemLevelResource", system},
                         {"permissions", Json::array()},
                         {"permissionsJson", "{}"}};
  // The brace depth decides the JSON type: a list made up of string-keyed pairs becomes an object,
  // and one more pair of braces around it makes an array of one object, as in acrLevels and
  // permissions.
  return {
      {"/admin_clients_settings.html",
       "/admin/clients/7/settings",
       "/admin/clients/7/settings",
       {{"client", client},
        {"acrLevels",
         {{{"Value", "urn:quillora:pwd"}, {"Label", "Level 1"}, {"Selected", true}}}}}},
      {"/admin_clients_tokens.html",
       "/admin/clients/7/tokens",
       "/admin/clients/7/tokens",
       {{"client", client},
        {"settings",
         {{"TokenExpirationInSeconds", kNasty},
          {"RefreshTokenOfflineIdleTimeoutInSeconds", "0"},
          {"RefreshTokenOfflineMaxLifetimeInSeconds", "0"},
          {"IncludeOn", true}}}}},
      {"/admin_clients_authentication.html",
       "/admin/clients/7/authentication",
       "/admin/clients/7/authentication",
       {{"client", client}}},
      {"/admin_clients_oauth2_flows.html",
       "/admin/clients/7/oauth2-flows",
       "/admin/clients/7/oauth2-flows",
       {{"client", client}}},
      {"/admin_clients_delete.html",
       "/admin/clients/7/delete",
       "/admin/clients/7/delete",
       {{"client", client}}},
      {"/admin_resources_settings.html", "/admin/resources/9/settings",
       "/admin/resources/9/settings", resource},
      {"/admin_resources_permissions.html", "", "/admin/resources/9/permissions", resource},
      {"/admin_resources_delete.html",
       "/admin/resources/9/delete",
       "/admin/resources/9/delete",
       {{"resource",
         {{"Id", 9},
          {"ResourceIdentifier", kNasty},
          {"Description", kNasty},
          {"IsSystemLevelResource", system}}},
        {"permissions", {{{"PermissionIdentifier", kNasty}}}}}},
  };
}

class AdminTemplatesTest : public ::testing::Test {
 protected:
  AdminTemplatesTest()
      : templates_(MakeDirectoryTree(testing::SourceDir() + "/web/templates")),
        renderer_(*templates_) {
    page_.appName = "Acme";
    page_.isAdmin = true;
  }

  // Takes the JSON by value because it adds three keys the pages share; a csrfField,
  // savedSuccessfully or error already in the data is overwritten.
  std::string Render(std::string_view pagePath, Json json, bool savedSuccessfully = false,
                     const std::string& error = "") {
    json["csrfField"] = kCsrf;
    json["savedSuccessfully"] = savedSuccessfully;
    json["error"] = error;
    auto html = renderer_.Render(page_, kMenu, pagePath, ToData(json));
    // A failed render is recorded here and the test goes on with an empty page, so this message is
    // the one that names the cause of the failures after it. error() is read only when the check
    // fails, as gtest evaluates the streamed text only then.
    EXPECT_TRUE(html.has_value()) << pagePath << ": " << html.error().Message();
    const std::string out = html.value_or("");
    // A "{{" left in the output would be a template action that was printed instead of executed.
    EXPECT_THAT(out, Not(HasSubstr("{{"))) << pagePath;
    return out;
  }

  // The form posting to `action`, from its opening tag to its end; it must carry the CSRF field.
  static std::string Form(const std::string& html, std::string_view action) {
    // The method must stand directly before the action, with one space between them. The closing
    // quote keeps a path from matching a longer one that starts the same way.
    const std::string marker = R"(method="post" action=")" + std::string(action) + "\"";
    const size_t at = html.find(marker);
    if (at == std::string::npos) {
      // The ASSERT macros return without a value and so cannot be used in a function returning a
      // string; the failure is added by hand and the caller gets "".
      ADD_FAILURE() << "no form posting to " << action;
      return "";
    }
    // The marker lies inside the opening tag, so the search runs backwards to the tag's start,
    // which allows other attributes before the method. The cut stops just before the closing tag.
    const size_t begin = html.rfind("<form", at);
    std::string form = html.substr(begin, html.find("</form>", at) - begin);
    EXPECT_THAT(form, HasSubstr(kCsrf)) << action;
    return form;
  }

  // Must stay declared before renderer_: members are initialised in declaration order, and the
  // renderer's initialiser dereferences this pointer.
  std::unique_ptr<FileTree> templates_;
  TemplateRenderer renderer_;
  PageContext page_;
};

TEST_F(AdminTemplatesTest, EveryPagePostsToItselfEscapesAndMarksItsTab) {
  for (const AdminPage& p : Pages(false)) {
    // Sets the success flag and an error together, so one render covers both messages.
    const std::string html = Render(p.page, p.data, true, "Refused <because> & more");
    // Where there is a form, both messages have to be inside it; the permissions page has no form
    // target, so there the whole page is searched.
    const std::string part = *p.action ? Form(html, p.action) : html;
    EXPECT_THAT(part, HasSubstr("Refused &lt;because&gt; &amp; more")) << p.page;
    EXPECT_THAT(part, HasSubstr("The changes were saved.")) << p.page;
    EXPECT_THAT(html, HasSubstr(kNastyEscaped)) << p.page;
    EXPECT_THAT(html, Not(HasSubstr(kNasty))) << p.page;
    // Expects href directly followed by class, in that order. The text ends without the closing
    // quote, so more classes may follow tab-active.
    EXPECT_THAT(html, HasSubstr(std::string(R"(href=")") + p.tab +
                                R"(" class="tab whitespace-nowrap tab-active)"))
        << p.page;
    EXPECT_THAT(html, Not(HasSubstr("system-level record"))) << p.page;
    if (*p.action) {
      EXPECT_THAT(part, HasSubstr(R"(type="submit")")) << p.page;
    }
  }
}

TEST_F(AdminTemplatesTest, SystemLevelRecordsAreShownWithoutAnyWayToChangeThem) {
  for (const AdminPage& p : Pages(true)) {
    const std::string html = Render(p.page, p.data);
    EXPECT_THAT(html, HasSubstr("system-level record")) << p.page;
    // Searches the whole page, layout included, so a submit button added to the menu layout would
    // fail here as well.
    EXPECT_THAT(html, Not(HasSubstr(R"(type="submit")"))) << p.page;
    // The permissions page has no form target in the table, so its save button is looked for by
    // id.
    EXPECT_THAT(html, Not(HasSubstr(R"(id="btnSavePermissions")"))) << p.page;
  }
}

TEST_F(AdminTemplatesTest, ListsLinkDeleteExceptForTheSystemRecords) {
  // The system client keeps its settings link and loses only the delete link. Neither row has an
  // Enabled key, yet the page must show "Disabled", and only the second row sets IsPublic.
  const std::string clients = Render(
      "/admin_clients.html",
      {{"clients",
        {{{"ClientId", 1}, {"ClientIdentifier", "system-website"}, {"IsSystemLevelClient", true}},
         {{"ClientId", 2}, {"ClientIdentifier", "shop"}, {"IsPublic", true}}}}});
  EXPECT_THAT(clients, HasSubstr(R"(href="/admin/clients/1/settings")"));
  EXPECT_THAT(clients, Not(HasSubstr(R"(href="/admin/clients/1/delete")")));
  EXPECT_THAT(clients, HasSubstr(R"(href="/admin/clients/2/delete")"));
  EXPECT_THAT(clients, HasSubstr("Public"));
  EXPECT_THAT(clients, HasSubstr("Disabled"));

  const std::string resources =
      Render("/admin_resources.html",
             {{"resources",
               {{{"Id", 1}, {"ResourceIdentifier", "authserver"}, {"IsSystemLevelResource", true}},
                {{"Id", 2}, {"ResourceIdentifier", "orders"}}}}});
  EXPECT_THAT(resources, Not(HasSubstr(R"(href="/admin/resources/1/delete")")));
  EXPECT_THAT(resources, HasSubstr(R"(href="/admin/resources/2/delete")"));
  EXPECT_THAT(Render("/admin_resources.html", {{"resources", Json::array()}}),
              HasSubstr("There are no resources yet."));
}

TEST_F(AdminTemplatesTest, NewFormsKeepWhatWasTyped) {
  const std::string client =
      Form(Render("/admin_clients_new.html", {{"clientIdentifier", kNasty},
                                              {"description", kNasty},
                                              {"authorizationCodeEnabled", true}}),
           "/admin/clients/new");
  EXPECT_THAT(client, HasSubstr(std::string(R"(name="clientIdentifier" value=")") +
                                std::string(kNastyEscaped) + "\""));
  // A switch that is on has "checked" right after its class.
  EXPECT_THAT(
      client,
      HasSubstr(R"(name="authorizationCodeEnabled" class="toggle toggle-primary" checked)"));
  // The data has no clientCredentialsEnabled key, so this also covers a missing flag. The ">"
  // straight after the class proves that no checked attribute follows.
  EXPECT_THAT(client,
              HasSubstr(R"(name="clientCredentialsEnabled" class="toggle toggle-primary">)"));
  const std::string resource =
      Form(Render("/admin_resources_new.html", {{"resourceIdentifier", kNasty}}),
           "/admin/resources/new");
  EXPECT_THAT(resource, HasSubstr(std::string(R"(name="resourceIdentifier" value=")") +
                                  std::string(kNastyEscaped) + "\""));
}

TEST_F(AdminTemplatesTest, TheSecretIsMaskedAndPublicClientsCannotTurnOnClientCredentials) {
  Json client = Client(false);
  client["ClientSecret"] = "s3cret";
  const std::string authentication =
      Form(Render("/admin_clients_authentication.html", {{"client", client}}),
           "/admin/clients/7/authentication");
  // The input carries the secret as its value, so posting the form sends it back; the masking
  // comes from type="password" alone.
  EXPECT_THAT(authentication,
              HasSubstr(R"(type="password" id="clientSecret" name="clientSecret" value="s3cret")"));
  // The x delimiter is needed because the text contains )" after showSecretSection(, which would
  // end a plain raw string early.
  EXPECT_THAT(
      authentication,
      HasSubstr(
          R"x(value="confidential" class="radio radio-primary" onchange="showSecretSection()" checked)x"));

  // The same record turned public: the switch must be disabled, and the page must say what to
  // change first.
  client["IsPublic"] = true;
  const std::string flows = Form(Render("/admin_clients_oauth2_flows.html", {{"client", client}}),
                                 "/admin/clients/7/oauth2-flows");
  EXPECT_THAT(
      flows,
      HasSubstr(R"(name="clientCredentialsEnabled" class="toggle toggle-primary" disabled)"));
  EXPECT_THAT(flows, HasSubstr("confidential on the Authentication tab first"));
}

// The keys page: one row per key with its state, the public-key links, "Revoke" only for the
// previous key, the key list for the dialogs as escaped JSON, and the rotation warning.
TEST_F(AdminTemplatesTest, KeysPageListsTheKeysAndOffersRevokeForThePreviousOnly) {
  // Builds everything from the state name: row(2, "current") gets the identifier kid-current and
  // IsCurrent true, with the other two flags false.
  auto row = [](int id, const char* state) {
    return Json{{"Id", id},
                {"State", state},
                {"KeyIdentifier", std::string("kid-") + state},
                {"Type", "RSA"},
                {"Algorithm", "RS256"},
                {"CreatedAt", "01 May 2024 12:00:00 UTC"},
                {"IsCurrent", std::string(state) == "current"},
                {"IsPrevious", std::string(state) == "previous"},
                {"IsNext", std::string(state) == "next"}};
  };
  const std::string html =
      Render("/admin_settings_keys.html",
             {{"keys", {row(3, "next"), row(2, "current"), row(1, "previous")}},
              {"keysJson", Marshal(Json::array({{{"PublicKeyPEM", "</script>"}}}))}});
  EXPECT_THAT(html, HasSubstr(R"(data-key-identifier="kid-next" data-key-state="next")"));
  EXPECT_THAT(html, HasSubstr(">Current</span>"));
  EXPECT_THAT(html, HasSubstr("showPublicKey(2, 'jwk')"));
  // Ids tell the rows apart: 1 is the previous key, 2 the current and 3 the next, so revokeKey may
  // appear with 1 only.
  EXPECT_THAT(html, HasSubstr("revokeKey(1)"));
  EXPECT_THAT(html, Not(HasSubstr("revokeKey(2)")));
  EXPECT_THAT(html, Not(HasSubstr("revokeKey(3)")));
  EXPECT_THAT(html, HasSubstr("\\u003c/script\\u003e"));
  EXPECT_THAT(html, HasSubstr("invalidates the refresh tokens signed with the old key"));
  EXPECT_THAT(html, HasSubstr(kCsrf));
}

// The group pages: each form posts to its own path with the CSRF field and keeps the typed
// values escaped, each tab page marks its tab, and the flags come out as the boxes' states.
TEST_F(AdminTemplatesTest, GroupPagesPostToThemselvesAndKeepWhatWasTyped) {
  // One object serves all five pages, so it holds the keys of group and attribute alike. The two
  // token flags are opposites, to show both switch states in one render. Ids 4 and 6 recur in the
  // paths below.
  const Json group = {{"groupId", 4},
                      {"groupIdentifier", kNasty},
                      {"description", kNasty},
                      {"includeInIdToken", true},
                      {"includeInAccessToken", false},
                      {"attributeId", 6},
                      {"attributeKey", kNasty},
                      {"attributeValue", kNasty},
                      {"countOfUsers", 0}};
  // The new page has no tab bar to check. Both attribute pages post to their own path but mark the
  // Attributes tab, which is why action and tab differ.
  const AdminPage pages[] = {
      {"/admin_groups_new.html", "/admin/groups/new", "", group},
      {"/admin_groups_settings.html", "/admin/groups/4/settings", "/admin/groups/4/settings",
       group},
      {"/admin_groups_attributes_add.html", "/admin/groups/4/attributes/add",
       "/admin/groups/4/attributes", group},
      {"/admin_groups_attributes_edit.html", "/admin/groups/4/attributes/edit/6",
       "/admin/groups/4/attributes", group},
      {"/admin_groups_delete.html", "/admin/groups/4/delete", "/admin/groups/4/delete", group},
  };
  for (const AdminPage& p : pages) {
    const std::string html = Render(p.page, p.data, false, "Refused <because>");
    const std::string form = Form(html, p.action);
    EXPECT_THAT(form, HasSubstr("Refused &lt;because&gt;")) << p.page;
    EXPECT_THAT(html, HasSubstr(kNastyEscaped)) << p.page;
    EXPECT_THAT(html, Not(HasSubstr(kNasty))) << p.page;
    if (*p.tab) {
      EXPECT_THAT(html, HasSubstr(std::string(R"(href=")") + p.tab +
                                  R"(" class="tab whitespace-nowrap tab-active)"))
          << p.page;
    }
    // Applies only to forms that have the token switches; the attribute and delete pages share the
    // data but need not show them.
    if (form.find("includeInIdToken") != std::string::npos) {
      EXPECT_THAT(form,
                  HasSubstr(R"(name="includeInIdToken" class="toggle toggle-primary" checked)"))
          << p.page;
      EXPECT_THAT(form, HasSubstr(R"(name="includeInAccessToken" class="toggle toggle-primary">)"))
          << p.page;
    }
  }
  // A count of zero must be printed as 0 inside its link, not dropped as an empty value.
  EXPECT_THAT(Render("/admin_groups_delete.html", group), HasSubstr(">0</a>"));

  // The members sit one level down, in pageResult.Users; an empty array there must bring up the
  // message.
  const Json members = {
      {"groupId", 4}, {"groupIdentifier", "staff"}, {"pageResult", {{"Users", Json::array()}}}};
  EXPECT_THAT(Render("/admin_groups_members.html", members),
              HasSubstr("No users assigned to group."));
  const std::string list =
      Render("/admin_groups.html",
             {{"groups", {{{"Id", 3}, {"GroupIdentifier", "staff"}, {"IncludeInIdToken", true}}}}});
  EXPECT_THAT(list, HasSubstr(R"(href="/admin/groups/3/settings")"));
  EXPECT_THAT(list, HasSubstr(R"(href="/admin/groups/3/delete")"));
}

}  // namespace
}  // namespace quillora::server::render
