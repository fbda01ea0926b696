// The Authorization header of a token request (Basic client credentials) and the base64 forms
// under it and under tokens. The whole input is one header value:
//   - Basic credentials that are read write as a header that reads as the same credentials;
//   - text that decodes as base64 (or base64url) encodes to text that decodes to the same bytes.
// A Bearer header is its first seven characters dropped and the rest parsed as a token: the jwt
// target's first mode.
#include <cctype>
#include <string>

#include "fuzz_check.hpp"
#include "http/basic_auth.hpp"
#include "security/crypto.hpp"

namespace {

using namespace quillora;

// The form-url-encoding a client applies before joining id and secret (RFC 6749 section 2.3.1).
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Basic(std::string_view header) {
  const Result<std::optional<http::BasicCredentials>> basic = http::ParseBasicAuthorization(header);
  if (!basic || !*basic) {
    return;
  }
  const http::BasicCredentials& credentials = **basic;
  const std::string written =
      "Basic " + security::Base64Encode(FormEncode(credentials.ClientId) + ":" +
                                        FormEncode(credentials.ClientSecret));
  const Result<std::optional<http::BasicCredentials>> again =
      http::ParseBasicAuthorization(written);
  FUZZ_CHECK(again && *again);
  FUZZ_CHECK((*again)->ClientId == credentials.ClientId);
  FUZZ_CHECK((*again)->ClientSecret == credentials.ClientSecret);
}

void Base64(std::string_view text) {
  if (const Result<std::string> bytes = security::Base64Decode(text)) {
    const Result<std::string> again = security::Base64Decode(security::Base64Encode(*bytes));
    FUZZ_CHECK(again && *again == *bytes);
  }
  if (const Result<std::string> bytes = security::Base64UrlDecode(text)) {
    const std::string encoded = security::Base64UrlEncode(*bytes);
    FUZZ_CHECK(encoded.find_first_of("+/=") == std::string::npos);
    const Result<std::string> again = security::Base64UrlDecode(encoded);
    FUZZ_CHECK(again && *again == *bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = fuzz::AsText(data, size);
  Basic(header);
  Base64(header);
  return 0;
}
