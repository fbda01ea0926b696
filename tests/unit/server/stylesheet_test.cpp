// The committed stylesheet is built from the templates; a class used by a template but missing
// from it means the build script was not run after the template changed.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_trees.hpp"

namespace quillora::server::render {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The class attribute values of a template, with mustache tags blanked out.
std::set<std::string> ClassesOf(const std::string& html) {
  std::set<std::string> out;
  size_t pos = 0;
  while ((pos = html.find("class=\"", pos)) != std::string::npos) {
    pos += 7;
    const size_t end = html.find('"', pos);
    std::string value = html.substr(pos, end - pos);
    for (size_t open; (open = value.find("{{")) != std::string::npos;) {
      const size_t close = value.find("}}", open);
      value.replace(open, close == std::string::npos ? std::string::npos : close + 2 - open, " ");
    }
    std::istringstream words(value);
    for (std::string w; words >> w;) {
      if (w.front() != '/') {  // a path handed to a lambda such as activeIfPath
        out.insert(w);
      }
    }
    pos = end;
  }
  return out;
}

// The class as a CSS selector, escaped the way the stylesheet writes it.
std::string Selector(const std::string& cls) {
  std::string out = ".";
  for (size_t i = 0; i < cls.size(); ++i) {
    const char c = cls[i];
    if (i == 0 && c >= '0' && c <= '9') {
      out += "\\3";
      out += c;
      out += ' ';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

bool Defines(const std::string& css, const std::string& selector) {
  for (size_t pos = 0; (pos = css.find(selector, pos)) != std::string::npos; ++pos) {
    const size_t next = pos + selector.size();
    if (next == css.size()) {
      return true;
    }
    const char c = css[next];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '\\')) {
      return true;
    }
  }
  return false;
}

TEST(StylesheetTest, EveryTemplateClassIsInTheStylesheet) {
  const std::filesystem::path web = testing::SourceDir() + "/web";
  const std::string css = ReadFile(web / "static/main.css") + ReadFile(web / "static/quillora.css");
  ASSERT_GT(css.size(), 1000u);
  // Marker classes that only take part in other classes' selectors.
  const std::set<std::string> markers = {"group", "peer"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web / "templates")) {
    if (entry.path().extension() != ".html") {
      continue;
    }
    for (const auto& cls : ClassesOf(ReadFile(entry.path()))) {
      if (markers.count(cls) == 0) {
        EXPECT_TRUE(Defines(css, Selector(cls)))
            << entry.path().filename() << " uses \"" << cls
            << "\", which the stylesheet lacks: run scripts/build-css.sh";
      }
    }
  }
}

}  // namespace
}  // namespace quillora::server::render
