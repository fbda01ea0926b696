/*
 * Reads the text fields out of a multipart/form-data body held wholly in memory. The boundary
 * comes from the Content-Type header, and one position then moves forward through the body:
 * delimiter line, part headers, content, next delimiter. The same parameter reader serves the
 * Content-Type and each part's Content-Disposition. The first breach of the structure ends the
 * parse with an error, so a caller gets either the complete set of fields or none.
 */
#include "http/multipart.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"
#include "http/headers.hpp"

namespace quillora::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Reads `;`-separated parameters (name=token or name="quoted") and returns the value of `want`.
// Quoted values may escape with a backslash (RFC 9110 section 5.6.4).
std::optional<std::string> Parameter(std::string_view header, std::string_view want) {
  // The text before the first semicolon, such as form-data, is skipped. In form-data; name="a;b";
  // filename="x" the quoted branch reads a;b as one value, and the search for the next semicolon
  // starts after the closing quote.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;
    const std::size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = TrimBlanks(header.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) {
      ++i;
    }
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      bool closed = false;
      for (; i < header.size(); ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) {
          value += header[++i];
        } else if (header[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += header[i];
        }
      }
      if (!closed) {
        return std::nullopt;
      }
      pos = header.find(';', i);
    } else {
      const std::size_t end = header.find(';', i);
      // When no semicolon follows, end is npos and substr cuts the length to what is left.
      value = std::string(TrimBlanks(header.substr(i, end - i)));
      pos = end;
    }
    if (EqualsIgnoreCase(name, want)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsMultipartFormContentType(std::string_view contentType) {
  return EqualsIgnoreCase(TrimBlanks(contentType.substr(0, contentType.find(';'))),
                          "multipart/form-data");
}

Result<Values> ParseMultipartForm(std::string_view contentType, std::string_view body) {
  const auto boundary = Parameter(contentType, "boundary");
  // RFC 2046 section 5.1.1: 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return Fail("malformed multipart body: missing boundary");
  }
  const std::string delimiter = "--" + *boundary;
  // Later delimiters include the line break before them, so that break does not become part of the
  // field's content.
  const std::string innerDelimiter = std::string(kCrlf) + delimiter;

  // The first delimiter opens the body or follows a preamble line.
  std::size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else if (const auto at = body.find(innerDelimiter); at != std::string_view::npos) {
    pos = at + innerDelimiter.size();
  } else {
    return Fail("malformed multipart body: no boundary");
  }

  Values values;
  for (;;) {
    // On each pass pos stands right after a delimiter; two more hyphens there mark the last one.
    if (body.substr(pos).starts_with("--")) {
      return values;  // the closing delimiter; anything after it is epilogue
    }
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) {
      ++pos;
    }
    if (!body.substr(pos).starts_with(kCrlf)) {
      return Fail("malformed multipart body: bad delimiter line");
    }
    pos += kCrlf.size();

    // Part headers up to the empty line.
    std::optional<std::string> name;
    bool isFile = false;
    for (;;) {
      const std::size_t eol = body.find(kCrlf, pos);
      if (eol == std::string_view::npos) {
        return Fail("malformed multipart body: unterminated part headers");
      }
      const std::string_view line = body.substr(pos, eol - pos);
      pos = eol + kCrlf.size();
      if (line.empty()) {
        break;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Fail("malformed multipart body: bad part header");
      }
      if (EqualsIgnoreCase(TrimBlanks(line.substr(0, colon)), "Content-Disposition")) {
        const std::string_view disposition = line.substr(colon + 1);
        name = Parameter(disposition, "name");
        isFile = Parameter(disposition, "filename").has_value();
      }
    }

    // For an empty field the delimiter follows the blank line at once, so end equals pos and the
    // value is "".
    const std::size_t end = body.find(innerDelimiter, pos);
    if (end == std::string_view::npos) {
      return Fail("malformed multipart body: unterminated part");
    }
    // A part without a name parameter is dropped without an error.
    if (name && !isFile) {
      values.Add(std::move(*name), std::string(body.substr(pos, end - pos)));
    }
    pos = end + innerDelimiter.size();
  }
}

}  // namespace quillora::http
