// Listing directories of the built-in web tree and of a directory on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/file_tree.hpp"
#include "server/embedded_web.hpp"
#include "test_trees.hpp"

namespace quillora::server {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both trees over the same web folder must list every directory alike.
TEST(FileTreeListTest, EmbeddedTreeListsLikeTheWebFolder) {
  const fs::path web = fs::path(render::testing::SourceDir()) / "web";
  for (const char* root : {"static", "templates"}) {
    auto embedded = MakeEmbeddedTree(root);
    auto disk = MakeDirectoryTree((web / root).string());
    // The empty string stands for the root itself, which the recursive iterator does not yield.
    std::vector<std::string> dirs = {""};
    for (const auto& entry : fs::recursive_directory_iterator(web / root)) {
      if (entry.is_directory()) {
        dirs.push_back(fs::relative(entry.path(), web / root).generic_string());
      }
    }
    for (const auto& dir : dirs) {
      // The embedded result is checked only after the disk result, because it may be an error for
      // a folder without files of its own.
      auto fromBinary = embedded->List(dir);
      auto fromDisk = disk->List(dir);
      ASSERT_TRUE(fromDisk) << root << "/" << dir << ": " << fromDisk.error().Message();
      if (fromDisk->empty()) {
        continue;  // a folder holding only folders: nothing is embedded for it by name
      }
      ASSERT_TRUE(fromBinary) << root << "/" << dir << ": " << fromBinary.error().Message();
      // Comparing the whole vectors makes order part of the contract: both trees must sort names
      // alike.
      EXPECT_EQ(*fromBinary, *fromDisk) << root << "/" << dir;
    }
  }

  auto templates = MakeEmbeddedTree("templates");
  // Slashes at the start and the end of a directory name must not change the listing.
  auto top = templates->List("/");
  ASSERT_TRUE(top);
  EXPECT_THAT(*top, Contains("index.html"));
  EXPECT_THAT(*top, Not(Contains("layouts")));  // folders are not files
  auto layouts = templates->List("/layouts/");
  ASSERT_TRUE(layouts);
  EXPECT_THAT(*layouts, ElementsAre("auth_layout.html", "email_layout.html", "menu_layout.html",
                                    "no_menu_layout.html"));

  auto pictures = MakeEmbeddedTree("static")->List("images/left-panel");
  ASSERT_TRUE(pictures);
  // The exact size ties this test to the folder's content, so adding or removing a picture means
  // changing the number here.
  EXPECT_EQ(pictures->size(), 16U);
  EXPECT_THAT(*pictures, AllOf(Contains("img13.jpg"), Contains("img13.png")));
}

// Each test gets its own temporary directory with files, a nested folder, an empty folder and a
// symbolic link, and removes it afterwards.
class DirectoryTreeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/quillora-tree-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "pics" / "nested");
    fs::create_directories(root_ / "empty");
    for (const char* file : {"pics/b.png", "pics/a.jpg", "pics/nested/c.jpg", "top.txt"}) {
      std::ofstream(root_ / file) << "x";
    }
    // The link points to a regular file, and the listing must count it as a file.
    fs::create_symlink(root_ / "top.txt", root_ / "pics/link.txt");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(DirectoryTreeListTest, ListsFilesInOrderAndRefusesBadDirectories) {
  // The slash added to the root checks that joining it with a directory name still works.
  auto tree = MakeDirectoryTree(root_.string() + "/");
  auto pics = tree->List("pics");
  ASSERT_TRUE(pics) << pics.error().Message();
  // The files were created as b.png before a.jpg, so this order comes from sorting. The nested
  // folder and its c.jpg must not appear.
  EXPECT_THAT(*pics, ElementsAre("a.jpg", "b.png", "link.txt"));
  EXPECT_EQ(tree->List("/pics/").value(), *pics);
  EXPECT_THAT(tree->List("").value(), ElementsAre("top.txt"));
  EXPECT_TRUE(tree->List("empty").value().empty());

  // These are a missing name, a file in place of a directory, the parent of the root, and a path
  // that enters pics and then climbs out of the root.
  for (const char* bad : {"missing", "top.txt", "../", "pics/../../etc"}) {
    auto listed = tree->List(bad);
    ASSERT_FALSE(listed) << bad;
    EXPECT_THAT(listed.error().Message(), HasSubstr("unable to list directory")) << bad;
  }
  auto embedded = MakeEmbeddedTree("static");
  // The embedded tree refuses the last path although it would resolve to an existing folder, so
  // dot segments are rejected and not resolved.
  for (const char* bad : {"missing", "main.css", "../templates", "images/../images"}) {
    EXPECT_FALSE(embedded->List(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillora::server
