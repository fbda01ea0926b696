// The console's token response as it is kept in the HTTP session after the sign-in callback.
#pragma once

#include <optional>
#include <string_view>

#include "core/token/token_response.hpp"
#include "session/codec.hpp"

namespace quillora::server {

// The session record form, of type kTokenResponseRecordType.
inline constexpr std::string_view kTokenResponseRecordType = "TokenResponse";
session::Value ToSessionValue(const core::TokenResponse& response);
// No value when the session value is not a token-response record.
std::optional<core::TokenResponse> TokenResponseFromSessionValue(const session::Value& value);

}  // namespace quillora::server
