// RFC 4648 Base32 (upper-case alphabet), as authenticator apps expect for TOTP secrets.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::security {

// Upper case, without "=" padding.
std::string Base32Encode(std::string_view bytes);
// Accepts the text with or without padding, ignoring case and blanks (as typed from an app);
// fails on other characters outside the alphabet.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace quillora::security
