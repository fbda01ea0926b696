/*
 * Checks the template renderer from the real web pages down to its own syntax. One fixture renders
 * the real templates, a second lays a small sample page over them to reach the menu layout and its
 * partials, and a third builds a tiny tree in memory, where the whole output can be compared. In
 * each, the page is split into named blocks that the layout places, and values shared by all pages
 * come from the page context. Helpers that render take the data by value, so a test can reuse its
 * own object.
 */
#include "server/render/renderer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/render/pager.hpp"
#include "test_trees.hpp"

namespace quillora::server::render {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::MapTree;
using ::testing::Not;
using testing::OverlayTree;
using ::testing::StartsWith;

constexpr std::string_view kNoMenu = "/layouts/no_menu_layout.html";
constexpr std::string_view kMenu = "/layouts/menu_layout.html";
constexpr std::string_view kAuth = "/layouts/auth_layout.html";

// Data for a page must have an object at its root, even when it has no values: the renderer
// refuses anything else.
Data Object() {
  return Data{Data::type::object};
}

// Renders the real templates with a path and an application name that holds angle brackets, so
// each title also shows whether the name is escaped.
class RealTemplatesTest : public ::testing::Test {
 protected:
  RealTemplatesTest()
      : templates_(MakeDirectoryTree(testing::SourceDir() + "/web/templates")),
        renderer_(*templates_) {
    page_.appName = "Acme <ID>";
    page_.urlPath = "/";
  }

  // A failed render is recorded and gives an empty string, so the calling test goes on and its own
  // checks fail as well.
  std::string MustRender(std::string_view layout, std::string_view pagePath, Data data = Object()) {
    auto html = renderer_.Render(page_, layout, pagePath, std::move(data));
    EXPECT_TRUE(html.has_value()) << pagePath << ": " << html.error().Message();
    return html.value_or("");
  }

  // The renderer is constructed from the tree, so the tree must be declared, and thereby built,
  // before it.
  std::unique_ptr<FileTree> templates_;
  TemplateRenderer renderer_;
  PageContext page_;
};

TEST_F(RealTemplatesTest, EveryBasicPageRendersInItsLayout) {
  struct Case {
    std::string_view page;
    std::string title;
    std::string marker;
  };
  const Case cases[] = {
      {"/index.html", "<title>Acme &lt;ID&gt;</title>", "/.well-known/openid-configuration"},
      {"/error.html", "<title>Acme &lt;ID&gt; - Server error</title>", "refer to the server logs"},
      {"/unauthorized.html", "<title>Acme &lt;ID&gt; - Unauthorized</title>", "Error 401"},
      {"/not_found.html", "<title>Acme &lt;ID&gt; - Not found</title>", "Not found"},
      {"/auth_error.html", "<title>Acme &lt;ID&gt; - Authorization error</title>", "alert"},
  };
  for (const auto& c : cases) {
    Data data = Object();
    // All pages get the same error value, although just some of them may show it; a value that a
    // page doesn't use must do no harm.
    data.set("error", "Some error.");
    const std::string html = MustRender(kNoMenu, c.page, data);
    EXPECT_THAT(html, StartsWith("<!DOCTYPE html>")) << c.page;
    EXPECT_THAT(html, HasSubstr(c.title)) << c.page;
    EXPECT_THAT(html, HasSubstr(c.marker)) << c.page;
    EXPECT_THAT(html, HasSubstr(R"(href="/static/main.css")")) << c.page;
    EXPECT_THAT(html, HasSubstr(R"(src="/static/utils.js")")) << c.page;
    EXPECT_THAT(html, HasSubstr("/static/favicon/site.webmanifest")) << c.page;
    // Nothing may be fetched from another host.
    EXPECT_THAT(html, Not(HasSubstr("src=\"http"))) << c.page;
    EXPECT_THAT(html, Not(HasSubstr("<link rel=\"stylesheet\" href=\"http"))) << c.page;
    // The version comment has to be the last thing in the document, followed by a single line
    // break.
    EXPECT_THAT(html, EndsWith("-->\n")) << c.page;
    EXPECT_THAT(html, HasSubstr("<!-- version: ")) << c.page;
    // A block tag that reached the output means the page file was not split.
    EXPECT_THAT(html, Not(HasSubstr("{{"))) << c.page;
  }
}

TEST_F(RealTemplatesTest, ErrorPageShowsTheRequestId) {
  Data data = Object();
  data.set("requestId", "host/AbC-000042");
  EXPECT_THAT(MustRender(kNoMenu, "/error.html", data), HasSubstr("host/AbC-000042"));
}

TEST_F(RealTemplatesTest, ThemeAttributeOnlyWhenAThemeIsSet) {
  // Without a theme the attribute is missing altogether, since the tag must close right after the
  // language.
  EXPECT_THAT(MustRender(kNoMenu, "/index.html"), HasSubstr("<html lang=\"en\">"));
  page_.uiTheme = "dracula";
  EXPECT_THAT(MustRender(kNoMenu, "/index.html"),
              HasSubstr("<html lang=\"en\" data-theme=\"dracula\">"));
}

TEST_F(RealTemplatesTest, ValuesAreEscapedForHtml) {
  Data data = Object();
  data.set("title", "Bad <request>");
  data.set("error", R"(<script>alert("x" & 'y')</script>)");
  const std::string html = MustRender(kNoMenu, "/auth_error.html", data);
  EXPECT_THAT(html, HasSubstr("Bad &lt;request&gt;"));
  // All five special characters are covered here: both angle brackets, both kinds of quote and the
  // ampersand.
  EXPECT_THAT(html,
              HasSubstr("&lt;script&gt;alert(&quot;x&quot; &amp; &apos;y&apos;)&lt;/script&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
}

TEST_F(RealTemplatesTest, FormPostRendersAloneWithOnlyTheGivenFields) {
  Data data = Object();
  data.set("redirectURI", "https://app.example/cb?x=1&y=2");
  data.set("code", "abc");
  data.set("state", "s\"1");
  // An empty layout path renders the page on its own, without a layout around it.
  std::string html = MustRender("", "/form_post.html", data);
  EXPECT_THAT(html, HasSubstr("<title>Submit this form</title>"));
  // The ampersand is escaped inside the attribute. The browser turns it back when it reads the
  // page, so the form still posts to the original address.
  EXPECT_THAT(html, HasSubstr(R"(action="https://app.example/cb?x=1&amp;y=2")"));
  EXPECT_THAT(html, HasSubstr(R"(name="code" value="abc")"));
  EXPECT_THAT(html, HasSubstr(R"(name="state" value="s&quot;1")"));
  EXPECT_THAT(html, Not(HasSubstr("name=\"error\"")));

  data = Object();
  data.set("redirectURI", "https://app.example/cb");
  data.set("error", "access_denied");
  data.set("error_description", "The user said no.");
  // An empty state is still a value and must be posted as an empty field, so the page has to tell
  // an empty value from a missing one. The last case in this test covers the missing one.
  data.set("state", "");
  html = MustRender("", "/form_post.html", data);
  EXPECT_THAT(html, Not(HasSubstr("name=\"code\"")));
  EXPECT_THAT(html, HasSubstr(R"(name="error" value="access_denied")"));
  EXPECT_THAT(html, HasSubstr(R"(name="state" value="")"));

  // Without a state value the page posts no state field at all.
  data = Object();
  data.set("redirectURI", "https://app.example/cb");
  data.set("code", "abc");
  html = MustRender("", "/form_post.html", data);
  EXPECT_THAT(html, HasSubstr(R"(name="code" value="abc")"));
  EXPECT_THAT(html, Not(HasSubstr("name=\"state\"")));
}

TEST_F(RealTemplatesTest, MissingTemplatesAreErrors) {
  // A missing page, a missing layout and data that is not an object must each come back as an
  // error and not as partial HTML.
  auto page = renderer_.Render(page_, kNoMenu, "/no_such_page.html", Object());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Message(),
            "unable to render template: template /no_such_page.html not found");
  auto layout = renderer_.Render(page_, "/layouts/nope.html", "/index.html", Object());
  ASSERT_FALSE(layout.has_value());
  EXPECT_THAT(layout.error().Message(), StartsWith("unable to render template:"));
  auto notObject = renderer_.Render(page_, kNoMenu, "/index.html", Data{"text"});
  EXPECT_FALSE(notObject.has_value());
}

// Pages of later screens are not written yet; a small page stands in for them so that the menu
// layout and its partials are exercised with the real files.
class MenuLayoutTest : public RealTemplatesTest {
 protected:
  MenuLayoutTest() : overlay_(pages_, *templates_), menuRenderer_(overlay_) {
    // The sample page fills the blocks of the menu layout and leaves the subtitle empty on
    // purpose. Arguments of a partial are literal text, as in active=tokens, unless they start
    // with "@", which takes the value at that path in the data. The file is stored without the
    // leading slash, while Render asks for it with one.
    pages_.Put("admin_sample.html",
               "{{$title}}{{appName}} - Clients{{/title}}\n"
               "{{$pageTitle}}Clients{{/pageTitle}}\n"
               "{{$subTitle}}{{/subTitle}}\n"
               "{{$menu}}{{>admin_menu}}{{/menu}}\n"
               "{{$body}}{{>manage_clients_tabs active=tokens id=@client.Id}}"
               "{{>paginator}}{{>modal_dialog id=confirm-delete type=yes_no}}{{/body}}\n");
    page_.urlPath = "/admin/clients/7/tokens";
  }

  std::string Render(Data data = Object()) {
    // The tab strip builds its links from client.Id, so each render gets a client with id 7,
    // matching the path set in the constructor.
    Data client = Object();
    client.set("Id", "7");
    data.set("client", client);
    auto html = menuRenderer_.Render(page_, kMenu, "/admin_sample.html", std::move(data));
    EXPECT_TRUE(html.has_value()) << html.error().Message();
    return html.value_or("");
  }

  // The overlay refers to the sample pages and the renderer to the overlay, so these three must
  // stay in this order. The real templates belong to the base class and are built earlier still.
  MapTree pages_;
  OverlayTree overlay_;
  TemplateRenderer menuRenderer_;
};

TEST_F(MenuLayoutTest, UserDropDownShowsTheUserAndTheAdminLinkOnlyForAdmins) {
  // The first render has neither a user nor the admin flag; both are then set on the same fixture,
  // so the difference comes from the page context alone.
  std::string html = Render();
  EXPECT_THAT(html, Not(HasSubstr("href=\"/admin/clients\">Admin console")));
  EXPECT_THAT(html, HasSubstr("href=\"/auth/logout\""));
  EXPECT_THAT(html, Not(HasSubstr("ana@example.com")));

  page_.loggedInUser = LoggedInUser{"sub-1", "ana@example.com", "Ana <Lee>"};
  page_.isAdmin = true;
  html = Render();
  EXPECT_THAT(html, HasSubstr("href=\"/admin/clients\">Admin console"));
  EXPECT_THAT(html, HasSubstr("ana@example.com"));
  EXPECT_THAT(html, HasSubstr("Ana &lt;Lee&gt;"));
}

TEST_F(MenuLayoutTest, MenuTabsAndBlocksFollowThePage) {
  Data data = Object();
  // With 25 rows there are 3 pages, so page 2 links on to page 3. The space in the query must come
  // out as a plus sign in the link, and the ampersand as an entity.
  data.set("paginator", PaginatorData(MakePager(25, 2), "/admin/clients/7/tokens?q=a b"));
  const std::string html = Render(data);
  // The admin menu marks Clients for every client page.
  EXPECT_THAT(html, HasSubstr(R"(<a href="/admin/clients" class="active">Clients</a>)"));
  EXPECT_THAT(html, HasSubstr(R"(<a href="/admin/users" class="">Users</a>)"));
  // The tab strip links with the object's id and marks only the active tab.
  EXPECT_THAT(
      html, HasSubstr(R"(href="/admin/clients/7/tokens" class="tab whitespace-nowrap tab-active)"));
  EXPECT_THAT(html, HasSubstr(R"(href="/admin/clients/7/settings" class="tab whitespace-nowrap")"));
  // A blank block is absent, so the layout leaves out its wrapper.
  EXPECT_THAT(html, Not(HasSubstr("text-sm text-base-content/60\"></p>")));
  EXPECT_THAT(html, HasSubstr(R"(href="/admin/clients/7/tokens?page=3&amp;q=a+b")"));
  EXPECT_THAT(html, HasSubstr(R"(<dialog id="confirm-delete")"));
  // The yes_no type of the dialog has to bring the No button and leave out the OK button.
  EXPECT_THAT(html, HasSubstr("data-modal-second>No</button>"));
  EXPECT_THAT(html, Not(HasSubstr(">OK</button>")));
  EXPECT_THAT(html, HasSubstr(R"(src="/static/humanize-duration.js")"));
}

// Keeps layout, pages and partials in memory, so a test can state the exact output.
class SyntheticTreeTest : public ::testing::Test {
 protected:
  SyntheticTreeTest() : renderer_(tree_) {
    // The output reads title, head mark and body between bars. Blocks are already rendered HTML,
    // so the layout inserts them with triple braces; double ones would escape them a second time.
    // The H appears only when the head block has content.
    tree_.Put("layouts/l.html",
              "[{{{block.title}}}|{{#block.head}}H{{/block.head}}|{{{block.body}}}]");
    page_.appName = "App";
  }

  Result<std::string> Render(std::string pageText, Data data = Object(),
                             std::string_view path = "/p.html") {
    // The tree stores names without the leading slash, so it is cut off. Tests that render several
    // texts reuse one path, so each render must use the text just stored and not an earlier parse.
    tree_.Put(std::string(path.substr(1)), std::move(pageText));
    return renderer_.Render(page_, "/layouts/l.html", path, std::move(data));
  }

  MapTree tree_;
  TemplateRenderer renderer_;
  PageContext page_;
};

TEST_F(SyntheticTreeTest, BlocksArePassedToTheLayout) {
  auto html = Render(
      "{{! a note }}\n{{$title}}{{appName}}{{/title}}\n{{$head}}  \n{{/head}}\n"
      "{{$body}}{{#x}}on{{/x}}{{^x}}off{{/x}}{{/body}}\n");
  ASSERT_TRUE(html) << html.error().Message();
  // The title comes from the page context. The head block holds only blanks and counts as absent,
  // so there is no H, and x is not in the data, so the inverted section prints "off". The note and
  // the line breaks between blocks leave nothing behind.
  EXPECT_EQ(*html, "[App||off]");
}

TEST_F(SyntheticTreeTest, MalformedPagesAreErrors) {
  // In order: text outside a block, a block that is never closed, the same block twice, a value
  // tag outside a block, and a section still open when its block ends.
  const char* pages[] = {
      "stray {{$body}}x{{/body}}",
      "{{$body}}x",
      "{{$body}}x{{/body}}{{$body}}y{{/body}}",
      "{{appName}}{{$body}}x{{/body}}",
      "{{$body}}{{#open}}x{{/body}}",
  };
  for (const char* page : pages) {
    auto html = Render(page);
    ASSERT_FALSE(html.has_value()) << page;
    EXPECT_THAT(html.error().Message(), StartsWith("unable to render template")) << page;
  }
}

TEST_F(SyntheticTreeTest, PartialsTakeArgumentsAndMissingOnesAreErrors) {
  // A section written as kind=warn shows only when kind has exactly that value.
  tree_.Put("partials/chip.html", "<{{label}}{{#kind=warn}} warn{{/kind=warn}}:{{id}}>");
  Data data = Object();
  Data user = Object();
  user.set("Id", "42");
  data.set("user", user);
  data.set("label", "outer");
  auto html = Render(
      "{{$body}}{{>chip}}{{>chip kind=warn id=@user.Id}}{{>chip kind=info label=x}}{{/body}}",
      data);
  ASSERT_TRUE(html) << html.error().Message();
  // The first chip has no arguments, so it takes the label from the page data and prints an empty
  // id. The second compares equal to warn and reads 42 from user.Id. The third replaces the label
  // with x for itself only, and its kind doesn't match.
  EXPECT_EQ(*html, "[||<outer:><outer warn:42><x:>]");

  // A missing partial is found only while the template runs, so its message starts differently
  // from that of a page that can't be parsed.
  auto missing = Render("{{$body}}{{>nope}}{{/body}}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              AllOf(StartsWith("unable to execute template"), HasSubstr("nope")));
  // The layout file does exist, so this must fail because the name climbs out of the partials
  // folder.
  auto traversal = Render("{{$body}}{{>../layouts/l}}{{/body}}");
  EXPECT_FALSE(traversal);
}

TEST_F(SyntheticTreeTest, CommonValuesOverwriteTheHandlersKeys) {
  Data data = Object();
  data.set("appName", "Handler");
  data.set("isAdmin", true);
  auto html = Render("{{$body}}{{appName}} {{#isAdmin}}admin{{/isAdmin}}{{/body}}", data);
  ASSERT_TRUE(html);
  // The handler's values lose: the name comes from the page context, and its admin flag is off,
  // which leaves only the space after the name.
  EXPECT_EQ(*html, "[||App ]");
}

TEST_F(SyntheticTreeTest, LeftPanelPagesGetARandomPicture) {
  const std::string body = "{{$body}}{{leftPanelImage}}{{/body}}";
  std::string listed;
  // The directory asked for is recorded through the captured reference, so the test can check the
  // folder as well as the resulting link.
  page_.listStaticDir = [&listed](std::string_view dir) -> Result<std::vector<std::string>> {
    listed = dir;
    return std::vector<std::string>{"img3.jpg"};
  };
  auto html = Render(body, Object(), "/auth_pwd.html");
  ASSERT_TRUE(html) << html.error().Message();
  EXPECT_EQ(*html, "[||/static/images/left-panel/img3.jpg]");
  EXPECT_EQ(listed, "images/left-panel");

  // The body is the same, but this path is not a left-panel page, so the value stays empty and the
  // render still succeeds.
  auto other = Render(body, Object(), "/account_profile.html");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "[||]");

  // With an empty folder, a left-panel page fails as a whole; it is not rendered without its
  // picture.
  page_.listStaticDir = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  auto empty = Render(body, Object(), "/consent.html");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "unable to get random static file: dir images/left-panel in static fs is empty, "
            "can't select a random file");
}

TEST(HttpStatusFromDataTest, ReadsTheRequestedStatus) {
  Data data{Data::type::object};
  // Data without the key means 200. The status is passed as text, as in "404", and converted.
  EXPECT_EQ(HttpStatusFromData(data).value(), 200);
  data.set("_httpStatus", "404");
  EXPECT_EQ(HttpStatusFromData(data).value(), 404);
  // The whole text must be a number: "40x" is refused and not read as 40, and so are an empty text
  // and a boolean.
  for (Data bad : {Data{"four"}, Data{"40x"}, Data{""}, Data{true}}) {
    data.set("_httpStatus", bad);
    auto status = HttpStatusFromData(data);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "unable to cast _httpStatus to int");
  }
}

TEST(UsesLeftPanelTest, OnlyTheSignInAndRegistrationPages) {
  EXPECT_TRUE(UsesLeftPanel("/auth_pwd.html"));
  EXPECT_TRUE(UsesLeftPanel("/logout_consent.html"));
  // The name is recognised with or without its leading slash.
  EXPECT_TRUE(UsesLeftPanel("account_register_activation_result.html"));
  EXPECT_FALSE(UsesLeftPanel("/account_profile.html"));
  EXPECT_FALSE(UsesLeftPanel("/index.html"));
}

}  // namespace
}  // namespace quillora::server::render
