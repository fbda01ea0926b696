#include "server/embedded_web.hpp"

#include <string>
#include <unordered_map>

namespace quillora::server {
namespace {

class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::string_view root) {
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

 private:
  std::unordered_map<std::string_view, std::string_view> files_;
};

}  // namespace

std::unique_ptr<FileTree> MakeEmbeddedTree(std::string_view root) {
  return std::make_unique<EmbeddedTree>(root);
}

}  // namespace quillora::server
