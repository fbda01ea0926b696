// What the console accepts as a client's redirect URI. The form_post answer page submits to the
// redirect URI as soon as it loads, so a script-running scheme would run on this server's own
// origin; RFC 6749 section 3.1.2 also asks for an absolute URI without a fragment. Custom schemes
// of native apps (com.example.app:/callback) and loopback addresses stay accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::core {

inline constexpr std::size_t kMaxRedirectURILength = 256;

// The refusal shown to the administrator, or nothing when `uri` (already trimmed) is acceptable.
std::optional<std::string> RedirectURIRefusal(std::string_view uri);

}  // namespace quillora::core
