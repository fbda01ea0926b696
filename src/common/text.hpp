// Text helpers every layer shares: trimming, blank checks, white-space runs and UTF-8 checks.
#pragma once

#include <string>
#include <string_view>

namespace quillora {

// The white space of C's isspace in the "C" locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Without leading and trailing white space (kWhiteSpace).
std::string_view TrimSpace(std::string_view text);
// Without leading and trailing blanks and tabs: the optional white space around HTTP field values
// and their parts (RFC 9110 section 5.6.3).
std::string_view TrimBlanks(std::string_view text);
// Empty or nothing but white space.
bool IsBlank(std::string_view text);
// Every run of white space replaced by one blank (leading and trailing runs included).
std::string FoldWhiteSpace(std::string_view text);

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or code points
// above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// `text` with each byte that does not start or continue a well-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string RepairUtf8(std::string_view text);

}  // namespace quillora
