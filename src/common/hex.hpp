// Hexadecimal digits of bytes: lower-case encoding, and the value of one digit for decoders.
#pragma once

#include <string>
#include <string_view>

namespace quillora {

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view bytes);
// The value of one hex digit of either case, or -1 for any other character.
int HexDigitValue(char c);

}  // namespace quillora
