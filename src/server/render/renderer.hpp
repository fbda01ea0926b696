// Renders a page template inside a layout from the template tree, adding the values every page
// receives.
//
// Template conventions (kainjow mustache, which has partials but no inheritance):
//  - A page file is a list of named blocks, `{{$name}}...{{/name}}`; only blanks and
//    `{{! comments }}` may stand between them. Each block is rendered with the page data and
//    handed to the layout as raw HTML under `block.<name>` (`{{{block.body}}}`); blocks that are
//    missing or blank are absent, so `{{#block.subTitle}}` tests for one.
//  - Layouts and blocks call the files of partials/ as `{{>name}}`. A call may carry arguments,
//    `{{>name key=value other=@data.path}}`: inside the partial `key` is the text "value", the
//    flag `key=value` is true (so `{{#key=value}}` selects on it), and `@data.path` copies the
//    value at that path of the caller's data.
//  - `{{x}}` escapes & < > " '. `{{{x}}}` is only for HTML the server built: csrfField,
//    versionComment, Marshal output and the blocks.
//  - Sections treat false, absent and empty lists as false; an empty text counts as true in
//    mustache, so data meant for tests is built with ToData (empty texts become false) or as
//    booleans.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "common/errors.hpp"
#include "common/file_tree.hpp"

namespace quillora::server::render {

using Data = kainjow::mustache::data;

// The signed-in user as the user drop-down shows it (template keys Subject, Email, FullName).
struct LoggedInUser {
  std::string subject;
  std::string email;
  std::string fullName;
};

// Values every page receives that come from the request, its settings row and its session.
struct PageContext {
  std::string appName;
  std::string uiTheme;  // empty: the default theme
  std::string urlPath;
  std::optional<LoggedInUser> loggedInUser;
  bool isAdmin = false;
  // Lists the file names in a directory of the static tree; needed by the sign-in pages, which
  // show a random picture from images/left-panel.
  std::function<Result<std::vector<std::string>>(std::string_view dir)> listStaticDir;
};

inline constexpr std::string_view kLeftPanelDir = "images/left-panel";

class TemplateRenderer {
 public:
  explicit TemplateRenderer(const FileTree& templates) : templates_(templates) {}

  // Renders `pagePath` (e.g. "/index.html") inside `layoutPath` (e.g.
  // "/layouts/no_menu_layout.html"); with an empty layout the page file is rendered whole.
  // `data` must be an object; the common values of `page` overwrite keys of the same name.
  // Every call reads the files afresh, so edits to a template directory show at once.
  Result<std::string> Render(const PageContext& page, std::string_view layoutPath,
                             std::string_view pagePath, Data data) const;

 private:
  const FileTree& templates_;
};

// The blocks of a page file by name; fails on a malformed file.
Result<std::map<std::string, std::string>> SplitPageBlocks(std::string_view text);

// True for the sign-in and registration pages that show the left-panel picture.
bool UsesLeftPanel(std::string_view pagePath);

// The status a handler asked for with "_httpStatus" (its decimal text), or 200.
Result<int> HttpStatusFromData(const Data& data);

}  // namespace quillora::server::render
