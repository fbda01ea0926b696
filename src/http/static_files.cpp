/*
 * Serves in-memory file content with entity tags, conditional requests and single byte ranges.
 * FileServer strips its prefix from the request path, reads the file from the tree and hands it to
 * ServeContent. That derives the tag from the content and settles If-None-Match first, then a
 * range, and otherwise sends the whole content. Range headers that cannot be understood lead to
 * the full answer, not to an error.
 */
#include "http/static_files.hpp"

#include <charconv>
#include <optional>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "security/crypto.hpp"

namespace quillora::http {
namespace {

struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

std::optional<std::size_t> ParseNumber(std::string_view text) {
  std::size_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be digits: signs, blanks, trailing characters and numbers too large for
  // size_t give nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// What a Range header leads to: the full content, a 206 or a 416. ParseRange fills its out
// parameter only for Partial.
enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Several ranges, other units and syntax errors
// read as no range at all, which RFC 9110 section 14.2 allows.
RangeOutcome ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  header = TrimBlanks(header);
  if (header.substr(0, 6) != "bytes=" || header.find(',') != std::string_view::npos) {
    return RangeOutcome::Whole;
  }
  const std::string_view spec = TrimBlanks(header.substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return RangeOutcome::Whole;
  }
  const std::string_view first = TrimBlanks(spec.substr(0, dash));
  const std::string_view last = TrimBlanks(spec.substr(dash + 1));
  if (first.empty()) {
    auto suffix = ParseNumber(last);
    if (!suffix) {
      return RangeOutcome::Whole;
    }
    if (*suffix == 0 || size == 0) {
      return RangeOutcome::Unsatisfiable;
    }
    // The last n bytes: with size 1000, bytes=-200 gives start 800 and length 200, and a suffix
    // longer than the content gives all of it.
    const std::size_t n = std::min(*suffix, size);
    out = {size - n, n};
    return RangeOutcome::Partial;
  }
  auto start = ParseNumber(first);
  if (!start) {
    return RangeOutcome::Whole;
  }
  // The end is inclusive. With size 1000, bytes=900-2000 is cut to end 999, which gives start 900
  // and length 100.
  std::size_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = ParseNumber(last);
    if (!e || *e < *start) {
      return RangeOutcome::Whole;
    }
    end = std::min(*e, end);
  }
  // Has to come before the length is computed, as end - start would wrap for a start past the end.
  // Empty content has no valid start, so it ends here too.
  if (*start >= size) {
    return RangeOutcome::Unsatisfiable;
  }
  out = {*start, end - *start + 1};
  return RangeOutcome::Partial;
}

// Weak comparison (RFC 9110 section 8.8.3.2) against a list such as `"a", W/"b"` or `*`.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  if (TrimBlanks(list) == "*") {
    return true;
  }
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Dropping the weak mark from the list's item is what makes the comparison weak; the tag
    // passed in carries none.
    if (item.substr(0, 2) == "W/") {
      item.remove_prefix(2);
    }
    if (item == etag) {
      return true;
    }
  }
  return false;
}

std::string MakeEtag(std::string_view content) {
  const std::string digest = security::Sha256(content);
  // The first 16 bytes of the digest in hex, inside the quotes that belong to an entity tag. Equal
  // content gets an equal tag whatever its name.
  return "\"" + HexEncode(std::string_view(digest).substr(0, 16)) + "\"";
}

}  // namespace

std::string_view ContentTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, so the one in a.d/readme is not taken for an
  // extension. Of lib.min.js only .js is looked up.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (EqualsIgnoreCase(e, ext)) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

void ServeContent(const Request& req, Response& res, std::string_view name, std::string content) {
  const std::string etag = MakeEtag(content);
  // Set before the comparison, so that a 304 carries the tag as well.
  res.Header().Set("ETag", etag);
  if (const std::string* inm = req.headers.Find("If-None-Match")) {
    if (EtagListMatches(*inm, etag)) {
      res.SetStatus(304);
      return;
    }
  }
  const std::string_view type = ContentTypeForPath(name);
  res.Header().Set("Accept-Ranges", "bytes");

  const std::string* range = req.headers.Find("Range");
  const std::string* ifRange = req.headers.Find("If-Range");
  // A partial answer is only right if the client's earlier part came from this same content.
  // If-Range must therefore equal the current tag exactly; a weak tag or a date does not, and the
  // whole content is sent.
  if (range != nullptr && (ifRange == nullptr || TrimBlanks(*ifRange) == etag)) {
    ByteRange r;
    switch (ParseRange(*range, content.size(), r)) {
      case RangeOutcome::Partial:
        // The last position is inclusive, hence the minus one: start 900 and length 100 of 1000
        // bytes read bytes 900-999/1000.
        res.Header().Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                              std::to_string(r.start + r.length - 1) + "/" +
                                              std::to_string(content.size()));
        res.Send(206, type, content.substr(r.start, r.length));
        return;
      case RangeOutcome::Unsatisfiable:
        // The asterisk stands in place of a range and the size tells the client what it may ask
        // for.
        res.Header().Set("Content-Range", "bytes */" + std::to_string(content.size()));
        res.Error(416, "416 requested range not satisfiable");
        return;
      case RangeOutcome::Whole:
        break;
    }
  }
  res.Send(200, type, std::move(content));
}

Handler FileServer(std::string prefix, std::shared_ptr<const FileTree> tree) {
  // The handler shares ownership of the tree, which therefore lives at least as long as the route.
  return [prefix = std::move(prefix), tree = std::move(tree)](Request& req, Response& res) {
    std::string_view path = req.path;
    if (path.substr(0, prefix.size()) != prefix) {
      res.Error(404, "404 page not found");
      return;
    }
    path.remove_prefix(prefix.size());
    // The prefix itself and paths ending in a slash name no file, so they are answered 404 without
    // asking the tree.
    if (path.empty() || path.back() == '/') {
      res.Error(404, "404 page not found");
      return;
    }
    auto content = tree->Read(path);
    if (!content) {
      res.Error(404, "404 page not found");
      return;
    }
    ServeContent(req, res, path, std::move(*content));
  };
}

}  // namespace quillora::http
