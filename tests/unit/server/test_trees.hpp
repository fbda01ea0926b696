// File trees for the rendering tests: the real template directory, files held in memory, and
// one tree laid over another.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "common/file_tree.hpp"

namespace quillora::server::render::testing {

// The source tree: ctest passes it in QUILLORA_SOURCE_DIR; a test binary started by hand falls
// back to the location of this file.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("QUILLORA_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/unit/server/"));
}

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

 private:
  std::map<std::string, std::string> files_;
};

// Reads from `top` first, then from `bottom`.
class OverlayTree final : public FileTree {
 public:
  OverlayTree(const FileTree& top, const FileTree& bottom) : top_(top), bottom_(bottom) {}
  std::optional<std::string> Read(std::string_view path) const override {
    if (auto text = top_.Read(path)) {
      return text;
    }
    return bottom_.Read(path);
  }

 private:
  const FileTree& top_;
  const FileTree& bottom_;
};

}  // namespace quillora::server::render::testing
