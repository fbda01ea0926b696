// Names and small helpers for handlers that answer with a page or a JSON error; the answering
// functions themselves are Server methods (renderTemplate, jsonError, ...).
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "server/render/renderer.hpp"

namespace quillora::server {

inline constexpr std::string_view kNoMenuLayout = "/layouts/no_menu_layout.html";
inline constexpr std::string_view kAuthLayout = "/layouts/auth_layout.html";
inline constexpr std::string_view kMenuLayout = "/layouts/menu_layout.html";

// The title of the error page for a refused client or redirect URI.
inline constexpr std::string_view kUnableToAuthorize = "Unable to authorize";

// Request-context key of the console's parsed tokens (a core::JwtInfo).
inline constexpr std::string_view kJwtInfoKey = "JwtInfo";

// The scope whose presence in the console's access token shows the admin entries.
inline constexpr std::string_view kAdminWebsiteScope = "authserver:admin-website";

// A text for a template: false when empty, so that the page's {{#if}} on it stays closed.
render::Data TextOrFalse(const std::string& text);

// Makes renderTemplate answer with `status` instead of 200.
void SetHttpStatus(render::Data& data, int status);

// The hidden form field carrying the request's masked CSRF token, as HTML; "" when the request
// is exempt from the CSRF check (it then has no token).
std::string CsrfField(const http::Request& req);

// "An unexpected server error has occurred. ... Request Id: <id>".
std::string ServerErrorDescription(std::string_view requestId);

}  // namespace quillora::server
