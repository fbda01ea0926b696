// Serving files from a FileTree: content type by extension, ETag with If-None-Match, and single
// byte ranges (RFC 9110 sections 13 and 14).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/file_tree.hpp"
#include "http/router.hpp"

namespace quillora::http {

// "text/css; charset=utf-8" for "main.css"; "application/octet-stream" when unknown.
std::string_view ContentTypeForPath(std::string_view path);

// Answers with `content` as the file `name`: 200, 206, 304 or 416 depending on the request's
// conditional and range headers.
void ServeContent(const Request& req, Response& res, std::string_view name, std::string content);

// Serves the file at the request path with `prefix` removed. Paths outside the prefix, paths
// naming a directory (ending in "/") and missing files answer 404.
Handler FileServer(std::string prefix, std::shared_ptr<const FileTree> tree);

}  // namespace quillora::http
