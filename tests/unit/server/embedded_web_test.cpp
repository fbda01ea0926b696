// The built-in web tree holds every file of the web folder, byte for byte.
#include "server/embedded_web.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillora::server {
namespace {

// Binary mode keeps line endings and every other byte as stored, which the byte-for-byte
// comparison needs. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedWebTest, MatchesTheWebFolder) {
  const char* source = std::getenv("QUILLORA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path web = std::filesystem::path(source) / "web";
  std::size_t count = 0;
  for (const char* root : {"static", "templates"}) {
    auto tree = MakeEmbeddedTree(root);
    if (!std::filesystem::exists(web / root)) {
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web / root)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      // Embedded names use forward slashes, so the relative path is taken in generic form. The
      // slash put in front checks that Read accepts rooted paths too.
      const std::string rel = std::filesystem::relative(entry.path(), web / root).generic_string();
      auto content = tree->Read("/" + rel);
      ASSERT_TRUE(content) << root << "/" << rel;
      EXPECT_EQ(*content, ReadFile(entry.path())) << root << "/" << rel;
      ++count;
    }
  }
  // The loop proves that each file on disk is embedded. Equal counts prove the reverse, that
  // nothing embedded has lost its source file.
  EXPECT_EQ(EmbeddedFiles().size(), count);
}

TEST(EmbeddedWebTest, MissingAndEscapingPathsAreAbsent) {
  auto tree = MakeEmbeddedTree("static");
  EXPECT_FALSE(tree->Read("no-such-file.css"));
  EXPECT_FALSE(tree->Read("../templates/layouts/no_menu_layout.html"));
  EXPECT_FALSE(tree->Read(""));
}

}  // namespace
}  // namespace quillora::server
