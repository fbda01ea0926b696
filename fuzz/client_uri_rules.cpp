// The console's rules for a client's redirect URIs and web origins (RedirectURIRefusal,
// WebOriginRefusal). The first input byte picks the mode, the rest is the entry as posted:
//   even: a redirect URI, trimmed as the save trims it. An accepted one fits its column, holds
//         no blank or control character, starts with an RFC 3986 scheme that is none of the
//         refused ones, has no fragment, names a host for http(s), and is a target the form-post
//         answer page agrees to submit to;
//   odd:  a web origin, trimmed and lower-cased as the save stores it. An accepted one
//         decomposes into http(s), a host and an optional port and, serialised again as a
//         browser writes its Origin header (RFC 6454 section 6.1: no path, no default port),
//         gives back exactly the stored text.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "core/admin/client_uri_rules.hpp"
#include "core/auth/client_response.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillora;

bool IsControlOrBlank(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void RedirectURI(std::string_view posted) {
  const std::string uri(TrimSpace(posted));
  if (core::RedirectURIRefusal(uri)) {
    return;
  }
  FUZZ_CHECK(!uri.empty() && uri.size() <= core::kMaxRedirectURILength);
  FUZZ_CHECK(std::none_of(uri.begin(), uri.end(),
                          [](char c) { return IsControlOrBlank(static_cast<unsigned char>(c)); }));
  FUZZ_CHECK(uri.find('#') == std::string::npos);
  const std::size_t colon = uri.find(':');
  FUZZ_CHECK(colon != std::string::npos && colon > 0);
  FUZZ_CHECK(std::isalpha(static_cast<unsigned char>(uri[0])));
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    FUZZ_CHECK(std::isalnum(c) || c == '+' || c == '-' || c == '.');
  }
  const std::string scheme = Lower(std::string_view(uri).substr(0, colon));
  for (const char* refused : {"javascript", "data", "vbscript", "file", "blob"}) {
    FUZZ_CHECK(scheme != refused);
  }
  FUZZ_CHECK(colon + 1 < uri.size());
  if (scheme == "http" || scheme == "https") {
    FUZZ_CHECK(uri.compare(colon + 1, 2, "//") == 0);
    const std::string_view authority =
        std::string_view(uri).substr(colon + 3, uri.find_first_of("/?", colon + 3) - colon - 3);
    const std::string_view hostPort = authority.substr(authority.rfind('@') + 1);
    FUZZ_CHECK(!hostPort.empty() && hostPort.front() != ':');
  }
  FUZZ_CHECK(core::IsSafeFormPostAction(uri));
}

bool IsHostNameChar(unsigned char c) {
  return std::isdigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

void WebOrigin(std::string_view posted) {
  const std::string origin = Lower(TrimSpace(posted));
  if (core::WebOriginRefusal(origin)) {
    return;
  }
  FUZZ_CHECK(origin.size() <= core::kMaxRedirectURILength);
  std::string_view rest = origin;
  std::string scheme;
  for (const char* candidate : {"http", "https"}) {
    if (rest.substr(0, std::string_view(candidate).size() + 3) == std::string(candidate) + "://") {
      scheme = candidate;
    }
  }
  FUZZ_CHECK(!scheme.empty());
  rest.remove_prefix(scheme.size() + 3);

  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    FUZZ_CHECK(close != std::string_view::npos && close > 1);
    for (const char c : rest.substr(1, close - 1)) {
      FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
    }
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
    FUZZ_CHECK(!host.empty());
    for (const char c : host) {
      FUZZ_CHECK(IsHostNameChar(static_cast<unsigned char>(c)));
    }
  }
  rest.remove_prefix(host.size());
  long port = -1;
  if (!rest.empty()) {
    FUZZ_CHECK(rest.front() == ':' && rest.size() >= 2 && rest.size() <= 6);
    for (const char c : rest.substr(1)) {
      FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)));
    }
    port = std::stol(std::string(rest.substr(1)));
    FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(port != (scheme == "http" ? 80 : 443));
  }
  const std::string serialised =
      scheme + "://" + std::string(host) + (port >= 0 ? ":" + std::to_string(port) : "");
  FUZZ_CHECK(serialised == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunOneOf(data, size, {RedirectURI, WebOrigin});
}
