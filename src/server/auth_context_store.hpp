// The authorization context as the front-channel handlers read and write it in the browser's
// HTTP session.
#pragma once

#include "common/errors.hpp"
#include "core/auth/auth_context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillora::server {

class HttpSessionStore;

// The context of the request's HTTP session. A session that could not be loaded fails with that
// error; a session without the key fails with core::ErrNoAuthContext (test with Error::Is); a
// stored text that does not decode fails with the decoding error.
Result<core::AuthContext> getAuthContext(const HttpSessionStore& sessions, http::Request& req);

// Stores the encoded context under "AuthContext", replacing any earlier one, and saves the HTTP
// session at once (which may set its cookie on `res`).
Status saveAuthContext(const HttpSessionStore& sessions, http::Response& res, http::Request& req,
                       const core::AuthContext& context);

// Removes "AuthContext" and saves the HTTP session.
Status clearAuthContext(const HttpSessionStore& sessions, http::Response& res, http::Request& req);

}  // namespace quillora::server
