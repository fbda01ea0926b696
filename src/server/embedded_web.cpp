/*
 * Serves the files compiled into the program as a read-only tree. The constructor picks the files
 * below one root and indexes them by their path relative to it; Read and List then work on that
 * index alone. The index holds views into the embedded data, and Read copies a file's content out
 * for its caller.
 */
#include "server/embedded_web.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillora::server {
namespace {

class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::string_view root) {
    // The slash keeps a root from matching a longer folder name: "static/" takes
    // "static/main.css", stored as "main.css", but not "static2/main.css".
    const std::string prefix = std::string(root) + "/";
    for (const auto& file : EmbeddedFiles()) {
      if (file.path.substr(0, prefix.size()) == prefix) {
        files_.emplace(
            file.path.substr(prefix.size()),
            std::string_view(file.begin, static_cast<std::size_t>(file.end - file.begin)));
      }
    }
  }

  std::optional<std::string> Read(std::string_view path) const override {
    while (!path.empty() && path.front() == '/') {
      path.remove_prefix(1);
    }
    // Keys never hold "." or ".." segments, so a path that tries to leave the tree finds nothing.
    auto it = files_.find(path);
    if (it == files_.end()) {
      return std::nullopt;
    }
    return std::string(it->second);
  }

  Result<std::vector<std::string>> List(std::string_view dir) const override {
    std::string_view d = dir;
    while (!d.empty() && d.front() == '/') {
      d.remove_prefix(1);
    }
    while (!d.empty() && d.back() == '/') {
      d.remove_suffix(1);
    }
    // Only files are embedded, so a directory exists when some file lies below it.
    const std::string prefix = d.empty() ? std::string() : std::string(d) + "/";
    // The root counts as a directory only when the tree holds at least one file.
    bool exists = d.empty() && !files_.empty();
    std::vector<std::string> names;
    for (const auto& [path, content] : files_) {
      if (path.substr(0, prefix.size()) != prefix) {
        continue;
      }
      exists = true;
      const std::string_view rest = path.substr(prefix.size());
      // For "css", the file "css/a.css" is listed as "a.css", while "css/x/b.css" only proves that
      // the directory exists.
      if (rest.find('/') == std::string_view::npos) {
        names.emplace_back(rest);
      }
    }
    if (!exists) {
      return Fail("unable to list directory " + std::string(dir) + ": no such directory");
    }
    // The map has no defined order, so sorting makes the listing repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::unordered_map<std::string_view, std::string_view> files_;
};

}  // namespace

std::unique_ptr<FileTree> MakeEmbeddedTree(std::string_view root) {
  return std::make_unique<EmbeddedTree>(root);
}

}  // namespace quillora::server
