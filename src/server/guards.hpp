// Route guards: the steps that read the caller's tokens into the request context and admit or
// turn away requests by scope.
#pragma once

#include <memory>

#include "http/router.hpp"

namespace quillora::core {
class TokenParser;
}

namespace quillora::server {

// Reads a bearer token from the Authorization header: the first seven characters ("Bearer "
// as clients write it) are dropped without being compared, the rest is parsed, and a token
// that verifies goes into the request context under kJwtInfoKey as a core::JwtToken. A missing,
// short or unverifiable header adds nothing; the handler decides what that means. Without a
// parser (a server run without a repository) nothing is ever added.
http::Middleware jwtAuthorizationHeaderToContext(std::shared_ptr<const core::TokenParser> parser);

}  // namespace quillora::server
