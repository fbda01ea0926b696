/*
 * Serves files from a directory on disk, read at each access. Read and List both pass the caller's
 * path through CleanRelative before joining it to the root, so the two judge a path by the same
 * rules. The object holds only the root and keeps no cache.
 */
#include "common/file_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quillora {
namespace {

// Normalises a request path to a relative path inside the tree ("" is the root); no value when
// it is unsafe.
std::optional<std::string> CleanRelative(std::string_view path) {
  // Empty and "." segments are dropped, so "/layouts//./x.html" becomes "layouts/x.html", while
  // ".." is refused rather than resolved: "a/../b" gives no value.
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      return std::nullopt;
    }
    if (!seg.empty() && seg != ".") {
      // A NUL would cut the path short where Read passes it on as a C string.
      if (seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos) {
        return std::nullopt;
      }
      if (!out.empty()) {
        out += '/';
      }
      out += seg;
    }
    i = j + 1;
  }
  return out;
}

class DirectoryTree final : public FileTree {
 public:
  explicit DirectoryTree(std::string root) : root_(std::move(root)) {}

  std::optional<std::string> Read(std::string_view path) const override {
    auto rel = CleanRelative(path);
    if (!rel || rel->empty()) {
      return std::nullopt;
    }
    const std::string full = root_ + "/" + *rel;
    struct stat st {};
    // Checked before opening, since a directory may open as a stream without an error.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    std::ifstream in(full, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Result<std::vector<std::string>> List(std::string_view dir) const override {
    auto rel = CleanRelative(dir);
    if (!rel) {
      return Fail("unable to list directory " + std::string(dir) + ": invalid path");
    }
    const std::string full = rel->empty() ? root_ : root_ + "/" + *rel;
    std::error_code ec;
    std::filesystem::directory_iterator it(full, ec);
    if (ec) {
      return Fail("unable to list directory " + std::string(dir) + ": " + ec.message());
    }
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end;) {
      // Follows links, as Read does, so a linked file is listed exactly when it can be read.
      std::error_code typeError;
      if (it->is_regular_file(typeError)) {
        names.push_back(it->path().filename().string());
      }
      it.increment(ec);
      // A failed increment leaves the end iterator, so without this check a partial listing would
      // pass for a complete one.
      if (ec) {
        return Fail("unable to list directory " + std::string(dir) + ": " + ec.message());
      }
    }
    // The iterator's own order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<FileTree> MakeDirectoryTree(std::string root) {
  // Turns "/srv/web/" into "/srv/web" but keeps a lone "/" as it is.
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return std::make_unique<DirectoryTree>(std::move(root));
}

}  // namespace quillora
