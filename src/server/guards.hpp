// Route guards: the steps that read the caller's tokens into the request context and admit or
// turn away requests by scope.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace quillora::core {
class TokenParser;
struct JwtInfo;
}  // namespace quillora::core

namespace quillora::server {

class HttpSessionStore;
class Server;

// The built-in client the account area and the console sign in through.
inline constexpr std::string_view kSystemClientIdentifier = "system-website";
// The console's own callback, below the base URL.
inline constexpr std::string_view kAuthCallbackPath = "/auth/callback";

// HTTP session keys of a console sign-in in progress and of its outcome.
inline constexpr std::string_view kSessionKeyState = "State";
inline constexpr std::string_view kSessionKeyNonce = "Nonce";
inline constexpr std::string_view kSessionKeyCodeVerifier = "CodeVerifier";
inline constexpr std::string_view kSessionKeyRedirectURI = "RedirectURI";
inline constexpr std::string_view kSessionKeyReferrer = "Referrer";
inline constexpr std::string_view kSessionKeyJwt = "Jwt";
inline constexpr std::string_view kSessionKeyRedirToAuthorizeCount = "RedirToAuthorizeCount";

// Parses the token response the console keeps in the HTTP session and puts the resulting
// core::JwtInfo into the request context under kJwtInfoKey. Tokens that no longer verify
// (expired, or signed by a key that is no longer current) are left out, so the request counts
// as signed out and the scope guard starts a new sign-in; nothing is refreshed here.
http::Middleware jwtSessionToContext(std::shared_ptr<const HttpSessionStore> sessions,
                                     std::shared_ptr<const core::TokenParser> parser);

// Reads a bearer token from the Authorization header: the first seven characters ("Bearer "
// as clients write it) are dropped without being compared, the rest is parsed, and a token
// that verifies goes into the request context under kJwtInfoKey as a core::JwtToken. A missing,
// short or unverifiable header adds nothing; the handler decides what that means. Without a
// parser (a server run without a repository) nothing is ever added.
http::Middleware jwtAuthorizationHeaderToContext(std::shared_ptr<const core::TokenParser> parser);

// True when the access token verified, carries level 2 or 3 in "acr" and holds at least one of
// the scopes. A level-1 sign-in never opens the account area or the console.
bool isAuthorizedToAccessResource(const core::JwtInfo* jwtInfo,
                                  const std::vector<std::string>& scopesAnyOf);

// Admits a request whose console tokens pass isAuthorizedToAccessResource. Script requests
// (X-Requested-With: XMLHttpRequest) are refused with a JSON 401; pages start a sign-in, and
// after two sign-ins that still did not authorize, show the unauthorized page instead.
http::Middleware MiddlewareRequiresScope(Server& server, std::vector<std::string> scopesAnyOf);
http::Middleware requiresAccountScope(Server& server);
http::Middleware requiresAdminScope(Server& server);

// Stores the values of a new sign-in (state, nonce, PKCE verifier, callback and the page to
// return to) in the HTTP session and redirects to the authorize endpoint as `clientIdentifier`.
void redirToAuthorize(Server& server, http::Response& res, http::Request& req,
                      std::string_view clientIdentifier, const std::string& referrer);

// The "sub" of the console's id token in the request context; "" when nobody is signed in.
std::string getLoggedInSubject(const http::Request& req);

}  // namespace quillora::server
