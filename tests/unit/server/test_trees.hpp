// File trees for the rendering tests: the real template directory, files held in memory, and
// one tree laid over another.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/file_tree.hpp"

namespace quillora::server::render::testing {

// The source tree: ctest passes it in QUILLORA_SOURCE_DIR; a test binary started by hand falls
// back to the location of this file.
inline std::string SourceDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("QUILLORA_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/unit/server/"));
}

// Keys are paths without a leading slash, since lookups strip it from the argument but not from
// the key. Directories have no entries of their own and exist only as prefixes of keys.
class MapTree final : public FileTree {
 public:
  MapTree() = default;
  explicit MapTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  void Put(std::string path, std::string text) { files_[std::move(path)] = std::move(text); }
  std::optional<std::string> Read(std::string_view path) const override {
    while (!path.empty() && path.front() == '/') {
      path.remove_prefix(1);
    }
    auto it = files_.find(std::string(path));
    if (it == files_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  Result<std::vector<std::string>> List(std::string_view dir) const override {
    std::string prefix(dir);
    while (!prefix.empty() && prefix.front() == '/') {
      prefix.erase(prefix.begin());
    }
    // The closing slash keeps a listing of "a" from matching "ab/x".
    if (!prefix.empty() && prefix.back() != '/') {
      prefix += '/';
    }
    std::vector<std::string> names;
    // The root exists even when the map is empty.
    bool exists = prefix.empty();
    for (const auto& [path, text] : files_) {
      if (path.compare(0, prefix.size(), prefix) == 0) {
        exists = true;
        // Only direct children are named. With the single key a/b/c.html, listing "a" succeeds but
        // is empty.
        if (path.find('/', prefix.size()) == std::string::npos) {
          names.push_back(path.substr(prefix.size()));
        }
      }
    }
    if (!exists) {
      return Fail("unable to list directory " + std::string(dir) + ": no such directory");
    }
    return names;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Reads from `top` first, then from `bottom`.
class OverlayTree final : public FileTree {
 public:
  // Both trees are held by reference and must outlive the overlay.
  OverlayTree(const FileTree& top, const FileTree& bottom) : top_(top), bottom_(bottom) {}
  std::optional<std::string> Read(std::string_view path) const override {
    // An empty file on top still hides the one below, because presence is tested and not content.
    if (auto text = top_.Read(path)) {
      return text;
    }
    return bottom_.Read(path);
  }
  Result<std::vector<std::string>> List(std::string_view dir) const override {
    auto top = top_.List(dir);
    auto bottom = bottom_.List(dir);
    // One tree may lack the directory; if both do, the error of the top one is returned.
    if (!top && !bottom) {
      return top;
    }
    // The set merges names found in both trees and sorts the result.
    std::set<std::string> names;
    for (const auto* listed : {&top, &bottom}) {
      if (*listed) {
        names.insert((*listed)->begin(), (*listed)->end());
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

 private:
  const FileTree& top_;
  const FileTree& bottom_;
};

}  // namespace quillora::server::render::testing
