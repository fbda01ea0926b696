// Text helpers every layer shares: trimming, blank checks and white-space runs.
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

}  // namespace quillora
