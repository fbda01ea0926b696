// What the console accepts as a client's redirect URI and web origin. The form_post answer page
// submits to the redirect URI as soon as it loads, so a script-running scheme would run on this
// server's own origin; RFC 6749 section 3.1.2 also asks for an absolute URI without a fragment.
// Custom schemes of native apps (com.example.app:/callback) and loopback addresses stay accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::core {

inline constexpr std::size_t kMaxRedirectURILength = 256;

// The refusal shown to the administrator, or nothing when `uri` (already trimmed) is acceptable.
std::optional<std::string> RedirectURIRefusal(std::string_view uri);

// A web origin is compared as stored against the Origin header of cross-origin requests, so it
// must be exactly an origin: http or https, a host and an optional port, nothing after them.
std::optional<std::string> WebOriginRefusal(std::string_view origin);

}  // namespace quillora::core
