/*
 * Turns an Authorization header value into a client id and secret in stages: trimming, scheme
 * match, base64 decoding, a split at the first colon, then form-url decoding of each half. Until
 * the scheme is recognised as Basic, a mismatch ends in no value; after that, every failure is an
 * error, so a caller can tell another scheme from a malformed Basic value.
 */
#include "core/token/authorization_header.hpp"

#include <cctype>

#include "security/crypto.hpp"

namespace quillora::core {
namespace {

// application/x-www-form-urlencoded decoding (RFC 6749 appendix B).
std::optional<std::string> FormUrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and is refused, while "%41" has size
      // 3 and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') {
          return h - '0';
        }
        if (h >= 'a' && h <= 'f') {
          return h - 'a' + 10;
        }
        if (h >= 'A' && h <= 'F') {
          return h - 'A' + 10;
        }
        return -1;
      };
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      // Moves to the second digit; the loop's own ++i then leaves the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsHttpWhiteSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimHttpWhiteSpace(std::string_view text) {
  while (!text.empty() && IsHttpWhiteSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsHttpWhiteSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Result<std::optional<BasicClientCredentials>> ParseBasicAuthorization(std::string_view header) {
  header = TrimHttpWhiteSpace(header);
  constexpr std::string_view kScheme = "basic";
  if (header.size() < kScheme.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) {
      return std::nullopt;
    }
  }
  std::string_view rest = header.substr(kScheme.size());
  if (!rest.empty() && !IsHttpWhiteSpace(rest.front())) {
    return std::nullopt;  // a longer scheme name that merely starts with "Basic"
  }
  rest = TrimHttpWhiteSpace(rest);
  if (rest.empty()) {
    return Fail("the Basic credentials are missing");
  }
  Result<std::string> decoded = security::Base64Decode(rest);
  if (!decoded) {
    return Fail("the Basic credentials are not base64");
  }
  // The split comes before the form-url decoding, so an id can carry an escaped colon: "a%3Ab:c"
  // gives id "a:b" and secret "c". Later raw colons stay in the secret.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return Fail("the Basic credentials have no ':' between client id and secret");
  }
  std::optional<std::string> id = FormUrlDecode(std::string_view(*decoded).substr(0, colon));
  std::optional<std::string> secret = FormUrlDecode(std::string_view(*decoded).substr(colon + 1));
  if (!id || !secret) {
    return Fail("the Basic credentials are not form-url-encoded");
  }
  return BasicClientCredentials{std::move(*id), std::move(*secret)};
}

}  // namespace quillora::core
