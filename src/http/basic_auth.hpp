// Client credentials in an HTTP Basic Authorization header (RFC 7617), with the form-url-encoded
// parts that RFC 6749 section 2.3.1 asks of OAuth clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::http {

struct BasicCredentials {
  std::string ClientId;
  std::string ClientSecret;
};

// No value for an empty header or a scheme other than Basic; an error for a Basic value that is
// not base64 of two form-url-encoded parts joined by ":".
Result<std::optional<BasicCredentials>> ParseBasicAuthorization(std::string_view header);

}  // namespace quillora::http
