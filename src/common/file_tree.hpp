// A read-only tree of files: the built-in web tree compiled into the binary, or a directory on
// disk read afresh on every access.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace quillora {

class FileTree {
 public:
  virtual ~FileTree() = default;
  // Reads a file by its slash-separated path relative to the tree's root ("layouts/x.html" or
  // "/layouts/x.html"). Empty optional when there is no such regular file or the path tries to
  // leave the tree.
  virtual std::optional<std::string> Read(std::string_view path) const = 0;
  // The names of the regular files directly inside a directory ("" or "/" for the root), in
  // ascending byte order; subdirectories are left out. Fails when there is no such directory or
  // the path tries to leave the tree.
  virtual Result<std::vector<std::string>> List(std::string_view dir) const = 0;
};

// The directory `root` on disk; files are read at the time of each access.
std::unique_ptr<FileTree> MakeDirectoryTree(std::string root);

}  // namespace quillora
