// A client's Basic credentials in the Authorization header of a token request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::core {

// Client credentials from an HTTP Basic Authorization header (RFC 6749 section 2.3.1).
struct BasicClientCredentials {
  std::string ClientId;
  std::string ClientSecret;
};

// No value for an empty header or a scheme other than Basic; an error for a Basic value that is
// not base64 of two form-url-encoded parts joined by ":".
Result<std::optional<BasicClientCredentials>> ParseBasicAuthorization(std::string_view header);

}  // namespace quillora::core
