// Writes rendered pages to QUILLORA_PREVIEW_DIR for web/tools/screenshot.sh; skipped otherwise.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/render/pager.hpp"
#include "server/render/renderer.hpp"
#include "server/render/template_helpers.hpp"
#include "test_trees.hpp"

namespace quillora::server::render {
namespace {

TEST(PreviewTest, WritesPagesForScreenshots) {
  const char* out = std::getenv("QUILLORA_PREVIEW_DIR");
  // A variable that is set but empty counts as not set, so nothing is written to a path by
  // accident.
  if (out == nullptr || *out == '\0') {
    GTEST_SKIP() << "set QUILLORA_PREVIEW_DIR to write previews";
  }
  const std::string web = testing::SourceDir() + "/web";
  auto templates = MakeDirectoryTree(web + "/templates");
  auto samples = MakeDirectoryTree(web + "/tools/preview");
  // The overlay is built over the two trees above, which are declared first and so outlive it and
  // the renderer.
  testing::OverlayTree tree(*templates, *samples);  // real pages win over stand-ins
  TemplateRenderer renderer(tree);

  PageContext page;
  page.appName = "Quillora";
  if (const char* theme = std::getenv("QUILLORA_PREVIEW_THEME")) {
    page.uiTheme = theme;
  }
  // A fixed one-picture listing replaces the random choice, so repeated runs give the same
  // picture.
  page.listStaticDir = [](std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"img3.jpg"};
  };

  // The page context is captured by reference, so each call sees the path, user and admin flag set
  // just before it. A failed ASSERT leaves only this lambda, and the remaining pages are still
  // written.
  auto write = [&](const std::string& name, std::string_view layout, std::string_view pagePath,
                   const nlohmann::json& json) {
    Data data = ToData(json);
    // The "_pager" entry holds a row total and not a finished pager. The page is fixed at 2, so a
    // total of 63 gives page 2 of 7, with links built on the current path.
    if (json.contains("_pager")) {
      data.set("paginator", PaginatorData(MakePager(json["_pager"], 2), page.urlPath));
    }
    auto html = renderer.Render(page, layout, pagePath, data);
    ASSERT_TRUE(html) << html.error().Message();
    // Opening the stream creates the file but no directories, so the output directory must exist
    // already. The temporary stream is closed at the end of the statement, before the next page is
    // rendered.
    std::ofstream(std::filesystem::path(out) / name) << *html;
  };
  const std::string_view noMenu = "/layouts/no_menu_layout.html";
  page.urlPath = "/";
  write("index.html", noMenu, "/index.html", nlohmann::json::object());
  page.urlPath = "/nope";
  write("not_found.html", noMenu, "/not_found.html", nlohmann::json::object());
  write("error.html", noMenu, "/error.html", {{"requestId", "build-host/Xq3v9TzKpa-000017"}});
  write("unauthorized.html", noMenu, "/unauthorized.html", nlohmann::json::object());
  write("auth_error.html", noMenu, "/auth_error.html",
        {{"title", "Invalid client"},
         {"error", "The client identifier is not known to this server."}});
  page.urlPath = "/auth/pwd";
  write("sign_in.html", "/layouts/auth_layout.html", "/auth_pwd.html",
        {{"email", "ana@example.com"}, {"error", "Authentication failed."}});
  // The admin flag and the user stay set for any later call, so the signed-out pages have to be
  // written before this point.
  page.urlPath = "/admin/clients/1/settings";
  page.isAdmin = true;
  page.loggedInUser = LoggedInUser{"s", "admin@example.com", "Ana Lee"};
  nlohmann::json clients = nlohmann::json::array();
  for (int i = 1; i <= 5; ++i) {
    // Client 3 alone is disabled, so the list shows both states.
    clients.push_back({{"ClientIdentifier", "client-" + std::to_string(i)},
                       {"Description", "Example application " + std::to_string(i)},
                       {"Enabled", i != 3}});
  }
  write("console.html", "/layouts/menu_layout.html", "/sample_console.html",
        {{"clients", clients}, {"client", {{"Id", "1"}}}, {"_pager", 63}});
}

}  // namespace
}  // namespace quillora::server::render
