/*
 * Decides whether a redirect URI or a web origin may be stored for a client, and returns the
 * refusal text or nothing. Both checks go from cheap to specific: empty, too long, spaces or
 * control characters, then the scheme, then what follows it. The later steps cut the text at
 * offsets taken from the scheme's length, so they rely on the scheme having been found first. The
 * web origin is held to a bare scheme, host and port, while the redirect URI may carry a path, a
 * query and a custom scheme.
 */
#include "core/admin/client_uri_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quillora::core {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
std::optional<std::string> SchemeOf(std::string_view uri) {
  if (uri.empty() || !IsAlpha(uri.front())) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < uri.size(); ++i) {
    const char c = uri[i];
    // The first colon ends the scheme, so "localhost:3000" yields "localhost", which the web
    // origin check then refuses as neither http nor https.
    if (c == ':') {
      std::string scheme(uri.substr(0, i));
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') {
          ch = static_cast<char>(ch - 'A' + 'a');
        }
      }
      return scheme;
    }
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool IsHostNameChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
}

bool IsIPv6Char(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

constexpr std::string_view kOriginHostRefusal =
    "The web origin's host may hold only letters, digits, dots, hyphens and underscores (a "
    "non-ASCII name in its xn-- form), or an IPv6 address in brackets.";
constexpr std::string_view kOriginPortRefusal =
    "The web origin's port must be a number from 1 to 65535.";

bool HasSpaceOrControl(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20; the cast
    // keeps non-ASCII text from being reported as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> WebOriginRefusal(std::string_view origin) {
  if (origin.empty()) {
    return "The web origin is required.";
  }
  if (origin.size() > kMaxRedirectURILength) {
    return "The web origin can't be longer than " + std::to_string(kMaxRedirectURILength) +
           " characters.";
  }
  if (HasSpaceOrControl(origin)) {
    return std::string("The web origin must not contain spaces or control characters.");
  }
  const std::optional<std::string> scheme = SchemeOf(origin);
  // The colon sits at index size(), so size() + 1 is at most the text's length and substr cannot
  // throw: "https:" just gives an empty text, which differs from "//".
  if (!scheme || (*scheme != "http" && *scheme != "https") ||
      origin.substr(scheme->size() + 1, 2) != "//") {
    return std::string("The web origin must start with http:// or https://.");
  }
  const std::string_view hostPort = origin.substr(scheme->size() + 3);
  if (hostPort.empty() || hostPort.front() == ':') {
    return std::string("The web origin must name a host.");
  }
  // A single trailing slash is refused here too, since an Origin header carries no path.
  if (hostPort.find_first_of("/?#@\\") != std::string_view::npos) {
    return std::string(
        "The web origin must be only the scheme, host and port (for example "
        "https://app.example.com).");
  }
  // Browsers send the Origin header in serialised form (RFC 6454 section 6.1): an ASCII host, a
  // port only when it is not the scheme's default. Anything else would never match.
  std::string_view host = hostPort;
  std::string_view port;
  if (hostPort.front() == '[') {
    // For "[::1]:8443" the bracket closes at index 4, so the host is "[::1]" and the port starts
    // at index 6. A close at index 1 means empty brackets.
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !std::all_of(hostPort.begin() + 1, hostPort.begin() + static_cast<std::ptrdiff_t>(close),
                     IsIPv6Char) ||
        (close + 1 < hostPort.size() && hostPort[close + 1] != ':')) {
      return std::string(kOriginHostRefusal);
    }
    host = hostPort.substr(0, close + 1);
    port = close + 1 < hostPort.size() ? hostPort.substr(close + 2) : std::string_view();
    // An empty port means "no port" further down, so a colon with nothing after it has to be
    // refused here.
    if (close + 1 < hostPort.size() && port.empty()) {
      return std::string(kOriginPortRefusal);
    }
  } else if (const std::size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon; a second one ends up in the port and fails the digit test there.
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (port.empty()) {
      return std::string(kOriginPortRefusal);
    }
  }
  if (host.front() != '[' && !std::all_of(host.begin(), host.end(), IsHostNameChar)) {
    return std::string(kOriginHostRefusal);
  }
  if (!port.empty()) {
    // The order matters: std::stoi throws on text without digits or on overflow, and the tests
    // before it leave only one to five digits, at most 99999. The leading zero test also refuses
    // port 0.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit) || port.front() == '0' ||
        std::stoi(std::string(port)) > 65535) {
      return std::string(kOriginPortRefusal);
    }
    if ((*scheme == "http" && port == "80") || (*scheme == "https" && port == "443")) {
      return "The web origin must leave out the default port of " + *scheme + " (" +
             std::string(port) + ").";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RedirectURIRefusal(std::string_view uri) {
  if (uri.empty()) {
    return "The redirect URI is required.";
  }
  if (uri.size() > kMaxRedirectURILength) {
    return "The redirect URI can't be longer than " + std::to_string(kMaxRedirectURILength) +
           " characters.";
  }
  if (HasSpaceOrControl(uri)) {
    return std::string("The redirect URI must not contain spaces or control characters.");
  }
  const std::optional<std::string> scheme = SchemeOf(uri);
  if (!scheme) {
    return std::string(
        "The redirect URI must be an absolute URI that starts with its scheme (for example "
        "https://).");
  }
  // blob: URLs run as the origin that made them, like the form-post answer refuses them.
  constexpr std::array<std::string_view, 5> kRefusedSchemes = {"javascript", "data", "vbscript",
                                                               "file", "blob"};
  for (const std::string_view refused : kRefusedSchemes) {
    if (*scheme == refused) {
      return "The redirect URI scheme " + *scheme + " is not allowed.";
    }
  }
  if (uri.find('#') != std::string_view::npos) {
    return std::string("The redirect URI must not contain a fragment (#).");
  }
  // Everything after the colon; "com.example.app:" leaves nothing and is refused,
  // "com.example.app:/callback" leaves "/callback".
  const std::string_view rest = uri.substr(scheme->size() + 1);
  if (rest.empty()) {
    return std::string("The redirect URI has nothing after its scheme.");
  }
  if (*scheme == "http" || *scheme == "https") {
    if (rest.substr(0, 2) != "//") {
      return std::string("The redirect URI must name a host after " + *scheme + "://.");
    }
    // For "//app.example.com/cb" the slash is at index 17, so 15 characters are taken from index
    // 2. Without a slash or question mark the count is npos - 2, which substr cuts to the end of
    // the text.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
    // Drops any user information up to the last @, so "user@:80" is seen to have no host.
    const std::size_t at = authority.rfind('@');
    const std::string_view hostPort =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (hostPort.empty() || hostPort.front() == ':') {
      return std::string("The redirect URI must name a host after " + *scheme + "://.");
    }
  }
  return std::nullopt;
}

}  // namespace quillora::core
