/*
 * Takes a client id and secret out of an Authorization header in steps: scheme, base64, split at
 * the colon, then percent-decoding of each half. Until the scheme is known to be Basic the answer
 * is no value; from then on a defect is an error.
 */
#include "http/basic_auth.hpp"

#include <cctype>
#include <utility>

#include "common/percent_encoding.hpp"
#include "common/text.hpp"
#include "security/crypto.hpp"

namespace quillora::http {

Result<std::optional<BasicCredentials>> ParseBasicAuthorization(std::string_view header) {
  header = TrimBlanks(header);
  constexpr std::string_view kScheme = "basic";
  if (header.size() < kScheme.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) {
      return std::nullopt;
    }
  }
  std::string_view rest = header.substr(kScheme.size());
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
    return std::nullopt;  // a longer scheme name that merely starts with "Basic"
  }
  rest = TrimBlanks(rest);
  if (rest.empty()) {
    return Fail("the Basic credentials are missing");
  }
  Result<std::string> decoded = security::Base64Decode(rest);
  if (!decoded) {
    return Fail("the Basic credentials are not base64");
  }
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return Fail("the Basic credentials have no ':' between client id and secret");
  }
  // The split comes before this decoding, so an id may hold a colon as %3A: "a%3Ab:c:d" gives the
  // id "a:b" and the secret "c:d".
  Result<std::string> id = PercentDecode(std::string_view(*decoded).substr(0, colon), true);
  Result<std::string> secret = PercentDecode(std::string_view(*decoded).substr(colon + 1), true);
  if (!id || !secret) {
    return Fail("the Basic credentials are not form-url-encoded");
  }
  return BasicCredentials{std::move(*id), std::move(*secret)};
}

}  // namespace quillora::http
