// The built-in web tree (static files and templates) compiled into the program.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/file_tree.hpp"

namespace quillora::server {

struct EmbeddedFile {
  std::string_view path;  // relative to the web folder, e.g. "static/main.css"
  const char* begin;
  const char* end;
  std::string_view sha256;
};

// Every embedded file (generated at build time from the web folder).
std::span<const EmbeddedFile> EmbeddedFiles();

// The embedded files below `root` ("static" or "templates"), as a tree rooted there.
std::unique_ptr<FileTree> MakeEmbeddedTree(std::string_view root);

}  // namespace quillora::server
