/*
 * Renders a page in two passes: each named block of the page file is rendered with the page data,
 * then the layout is rendered with the results under "block". Render first adds the common values
 * to its own copy of the data, so blocks, layout and partials see the same ones. Both passes go
 * through RenderText, which gives the engine a fresh TreeContext to find partials in the template
 * tree. Problems met during rendering are collected there and turn the whole result into a
 * failure, so no partly rendered page is returned.
 */
#include "server/render/renderer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "common/text.hpp"
#include "server/render/template_helpers.hpp"

namespace quillora::server::render {
namespace {

using kainjow::mustache::mustache;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Partial names become part of a file path. With no dot or slash allowed, a call can only name a
// file directly inside partials/.
bool IsName(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string_view StripLeadingSlash(std::string_view path) {
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return path;
}

// Resolves partials from the template tree at the time they are called, so a page can use any
// file of partials/ without a list kept anywhere, and records calls that name no file.
class TreeContext final : public kainjow::mustache::basic_context<std::string> {
 public:
  // The context stores a pointer to the root data, so the data must stay alive and in place until
  // rendering ends.
  TreeContext(const FileTree& tree, const Data* root) : tree_(tree) { inner_.push(root); }

  void push(const Data* data) override { inner_.push(data); }
  void pop() override { inner_.pop(); }

  // Finds the generated section names of partial calls first, then asks the engine's own stack.
  // Once the engine enters such a section it pushes the argument object, and the arguments are
  // then found like any other data.
  const Data* get(const std::string& name) const override {
    if (auto it = args_.find(name); it != args_.end()) {
      return &it->second;
    }
    return inner_.get(name);
  }

  // Splits a call into the partial's name and its arguments: "nav active=home" gives "nav" and "
  // active=home". Returning nullptr gives the engine nothing to insert, so each such return first
  // records a problem for RenderText to report.
  const Data* get_partial(const std::string& call) const override {
    std::string_view rest = TrimBlanks(call);
    const size_t space = rest.find_first_of(" \t");
    const std::string name(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    if (!IsName(name)) {
      Note("invalid partial name \"" + name + "\"");
      return nullptr;
    }
    auto text = tree_.Read("partials/" + name + ".html");
    if (!text) {
      Note("no partial named \"" + name + "\"");
      return nullptr;
    }
    if (IsBlank(rest)) {
      // An entry left by an earlier call is kept as it is, so a pointer the engine already holds,
      // for instance while a partial calls itself, still refers to the same text.
      return &partials_.try_emplace(name, Data{*text}).first->second;
    }

    Data args{Data::type::object};
    while (!(rest = TrimBlanks(rest)).empty()) {
      const size_t end = rest.find_first_of(" \t");
      std::string_view arg = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      const size_t eq = arg.find('=');
      // Both a bare word such as "flag" and an argument with an empty key such as "=x" are
      // refused.
      if (eq == std::string_view::npos || !IsName(arg.substr(0, eq))) {
        Note("invalid argument \"" + std::string(arg) + "\" of partial \"" + name + "\"");
        return nullptr;
      }
      const std::string key(arg.substr(0, eq));
      const std::string_view value = arg.substr(eq + 1);
      if (!value.empty() && value.front() == '@') {
        const Data* found = inner_.get(std::string(value.substr(1)));
        // A missing value is set to false rather than left out. Without that, the lookup inside
        // the partial would go on to the caller's data and could find another value under the same
        // key.
        args.set(key, found ? *found : Data{false});
      } else {
        args.set(key, Data{std::string(value)});
        args.set(std::string(arg), Data{true});
      }
    }
    // The partial's text is wrapped in a section over its arguments, so they shadow the
    // caller's data only inside the partial.
    const std::string key = "\x01partial-args-" + std::to_string(args_.size());
    // Entries are never removed from args_, so its size gives each call a new key and nested or
    // repeated calls keep their own arguments. The leading \x01 is a character IsName refuses, so
    // the key cannot match the name of a partial called without arguments.
    args_.emplace(key, std::move(args));
    return &(partials_[key] = Data{"{{#" + key + "}}" + *text + "{{/" + key + "}}"});
  }

  const std::string& Problem() const { return problem_; }

 private:
  // Keeps the first problem only, so the message names where the trouble started.
  void Note(std::string problem) const {
    if (problem_.empty()) {
      problem_ = std::move(problem);
    }
  }

  const FileTree& tree_;
  kainjow::mustache::context<std::string> inner_;
  // Node-based maps: the engine keeps pointers to these values while it renders.
  mutable std::map<std::string, Data> partials_;
  mutable std::map<std::string, Data> args_;
  mutable std::string problem_;
};

Result<std::string> RenderText(const FileTree& tree, std::string_view source,
                               const std::string& text, const Data& data) {
  mustache tmpl{text};
  // This check covers the syntax of the text itself, before any data is used.
  if (!tmpl.is_valid()) {
    return Fail("unable to render template: " + std::string(source) + ": " + tmpl.error_message());
  }
  TreeContext ctx(tree, &data);
  std::string out = tmpl.render(ctx);
  // Rendering can set an error too: the text of a partial, for example, is parsed only when the
  // call is reached.
  if (!tmpl.is_valid()) {
    return Fail("unable to execute template: " + std::string(source) + ": " + tmpl.error_message());
  }
  // The engine does not treat a partial it cannot get as an error, so the context has to be asked
  // separately. The output is dropped in that case.
  if (!ctx.Problem().empty()) {
    return Fail("unable to execute template: " + std::string(source) + ": " + ctx.Problem());
  }
  return out;
}

Result<std::string> ReadTemplate(const FileTree& tree, std::string_view path) {
  auto text = tree.Read(path);
  if (!text) {
    return Fail("unable to render template: template " + std::string(path) + " not found");
  }
  return std::move(*text);
}

// The part of a tag between the braces, and where the text after it starts.
struct Tag {
  // The body is a view into the searched text, trimmed of blanks, and both offsets count from the
  // start of that text. For "ab{{$x}}" the body is "$x", begin is 2 and end is 8.
  std::string_view body;
  size_t begin = 0;
  size_t end = 0;
};

// Opening braces without closing ones count as no tag, so SplitPageBlocks sees them as ordinary
// text. A triple tag {{{x}}} gives the body "{x" and leaves one closing brace behind, which is
// harmless inside a block, where only bodies starting with #, ^, $ or / are counted.
std::optional<Tag> NextTag(std::string_view text, size_t from) {
  const size_t open = text.find(kOpen, from);
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return Tag{TrimBlanks(text.substr(open + kOpen.size(), close - open - kOpen.size())), open,
             close + kClose.size()};
}

// Empty texts are stored as false so that templates can test them with a section. Values already
// in the data under these keys are replaced.
void AddCommonValues(const PageContext& page, Data& data) {
  data.set("appName", page.appName.empty() ? Data{false} : Data{page.appName});
  data.set("uiTheme", page.uiTheme.empty() ? Data{false} : Data{page.uiTheme});
  data.set("urlPath", page.urlPath);
  data.set("quilloraVersion", QuilloraVersion());
  data.set("versionComment", VersionComment());
  if (page.loggedInUser) {
    Data user{Data::type::object};
    user.set("Subject", page.loggedInUser->subject);
    user.set("Email", page.loggedInUser->email);
    user.set("FullName",
             page.loggedInUser->fullName.empty() ? Data{false} : Data{page.loggedInUser->fullName});
    data.set("loggedInUser", user);
  } else {
    data.set("loggedInUser", false);
  }
  data.set("isAdmin", page.isAdmin);

  // The lambdas below capture this copy by value, so they do not depend on the page context when
  // the engine calls them.
  const std::string path = page.urlPath;
  data.set("isAdminClientPage", IsAdminClientPage(path));
  data.set("isAdminResourcePage", IsAdminResourcePage(path));
  data.set("isAdminGroupPage", IsAdminGroupPage(path));
  data.set("isAdminUserPage", IsAdminUserPage(path));
  data.set("isAdminSettingsEmailPage", IsAdminSettingsEmailPage(path));
  // {{#activeIfPath}}/account/profile{{/activeIfPath}} marks the menu entry of the current page.
  data.set("activeIfPath", kainjow::mustache::lambda{[path](const std::string& text) {
             return std::string(TrimBlanks(text)) == path ? std::string("active") : std::string();
           }});
  data.set("activeIfPathPrefix", kainjow::mustache::lambda{[path](const std::string& text) {
             const std::string_view prefix = TrimBlanks(text);
             // An empty prefix would match every path, so it is ruled out first. Otherwise the
             // characters are compared from the start: "/admin/users" marks
             // "/admin/users/5/details" as active.
             return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0
                        ? std::string("active")
                        : std::string();
           }});
}

}  // namespace

Result<std::map<std::string, std::string>> SplitPageBlocks(std::string_view text) {
  std::map<std::string, std::string> blocks;
  size_t pos = 0;
  for (;;) {
    auto tag = NextTag(text, pos);
    // Without a further tag this runs to the end of the file, so text after the last block is
    // refused as well.
    const std::string_view between = text.substr(pos, (tag ? tag->begin : text.size()) - pos);
    if (!IsBlank(between)) {
      return Fail("text outside of a {{$block}}");
    }
    if (!tag) {
      break;
    }
    if (!tag->body.empty() && tag->body.front() == '!') {
      pos = tag->end;
      continue;
    }
    if (tag->body.empty() || tag->body.front() != '$') {
      return Fail("tag {{" + std::string(tag->body) + "}} outside of a {{$block}}");
    }
    const std::string name(TrimBlanks(tag->body.substr(1)));
    if (!IsName(name)) {
      return Fail("invalid block name \"" + name + "\"");
    }
    // Find the matching {{/name}}, allowing sections of the same name inside the block.
    int depth = 1;
    size_t scan = tag->end;
    std::optional<Tag> inner;
    // The depth is tested before the next tag is fetched, so when the loop ends at depth 0, inner
    // still holds the closing tag that the code below needs.
    while (depth > 0 && (inner = NextTag(text, scan))) {
      scan = inner->end;
      const std::string_view b = inner->body;
      // In {{$nav}}{{#nav}}x{{/nav}}{{/nav}} the depth goes 1, 2, 1, 0, and the block's text is
      // {{#nav}}x{{/nav}}. Tags with other names are passed over and left for the engine to check.
      if (b.size() > 1 && (b.front() == '#' || b.front() == '^' || b.front() == '$') &&
          TrimBlanks(b.substr(1)) == name) {
        ++depth;
      } else if (b.size() > 1 && b.front() == '/' && TrimBlanks(b.substr(1)) == name) {
        --depth;
      }
    }
    // The loop stops above depth 0 only when the tags have run out. Then inner is empty, so this
    // return must come before it is used.
    if (depth > 0) {
      return Fail("block \"" + name + "\" is not closed");
    }
    if (blocks.count(name) != 0) {
      return Fail("block \"" + name + "\" is defined twice");
    }
    blocks.emplace(name, std::string(text.substr(tag->end, inner->begin - tag->end)));
    pos = inner->end;
  }
  return blocks;
}

bool UsesLeftPanel(std::string_view pagePath) {
  static constexpr std::array<std::string_view, 10> kPages = {
      "auth_pwd.html",
      "auth_otp.html",
      "auth_otp_enrollment.html",
      "forgot_password.html",
      "reset_password.html",
      "consent.html",
      "account_register.html",
      "account_register_activation.html",
      "account_register_activation_result.html",
      "logout_consent.html"};
  // Callers may write the path with or without a leading slash; the list has none.
  const std::string_view page = StripLeadingSlash(pagePath);
  return std::find(kPages.begin(), kPages.end(), page) != kPages.end();
}

Result<int> HttpStatusFromData(const Data& data) {
  const Data* status = data.get("_httpStatus");
  if (status == nullptr) {
    return 200;
  }
  // The status is kept as text, which is also how ToData stores numbers. "404" gives 404, while
  // "404x", "42" and a value that is not text fail instead of falling back to 200.
  if (status->is_string()) {
    const std::string& text = status->string_value();
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size() && value >= 100 && value <= 999) {
      return value;
    }
  }
  return Fail("unable to cast _httpStatus to int");
}

Result<std::string> TemplateRenderer::Render(const PageContext& page, std::string_view layoutPath,
                                             std::string_view pagePath, Data data) const {
  // The common values are set as keys, which needs an object.
  if (!data.is_object()) {
    return Fail("unable to render template: the page data is not an object");
  }
  AddCommonValues(page, data);

  if (UsesLeftPanel(pagePath)) {
    if (!page.listStaticDir) {
      return Fail("unable to get random static file: no static tree");
    }
    // The directory is listed on each call, so a change to its pictures shows on the next page.
    auto entries = page.listStaticDir(kLeftPanelDir);
    if (!entries) {
      return Fail(entries.error().Wrap("unable to get random static file"));
    }
    auto image = GetRandomStaticFile(kLeftPanelDir, *entries);
    if (!image) {
      return Fail(image.error().Wrap("unable to get random static file"));
    }
    data.set("leftPanelImage", *image);
  }

  auto pageText = ReadTemplate(templates_, pagePath);
  if (!pageText) {
    return Fail(pageText.error());
  }
  // Without a layout the file is not split, so it need not consist of blocks.
  if (layoutPath.empty()) {
    return RenderText(templates_, pagePath, *pageText, data);
  }

  auto layoutText = ReadTemplate(templates_, layoutPath);
  if (!layoutText) {
    return Fail(layoutText.error());
  }
  auto blocks = SplitPageBlocks(*pageText);
  if (!blocks) {
    return Fail(blocks.error().Wrap("unable to render template: " + std::string(pagePath)));
  }
  Data rendered{Data::type::object};
  for (const auto& [name, text] : *blocks) {
    auto html = RenderText(templates_, pagePath, text, data);
    if (!html) {
      return Fail(html.error());
    }
    // The test is on the rendered text, so a block whose only content is a section that turned out
    // false is left out too.
    if (!IsBlank(*html)) {
      rendered.set(name, *html);
    }
  }
  // Set only after the loop, so a block cannot read the output of another one. The layout gets the
  // page data as well as the blocks.
  data.set("block", rendered);
  return RenderText(templates_, layoutPath, *layoutText, data);
}

}  // namespace quillora::server::render
