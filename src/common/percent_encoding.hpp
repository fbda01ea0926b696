// Percent-encoding of URL components and of form values (application/x-www-form-urlencoded).
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora {

// Decodes %XX escapes; with plusAsSpace, '+' reads as a blank (query and form encoding).
// A '%' not followed by two hex digits is an error.
Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace);
// As PercentDecode, but a '%' not followed by two hex digits stays as written.
std::string PercentDecodeLenient(std::string_view text, bool plusAsSpace);
// True when every '%' is followed by two hex digits.
bool HasValidPercentEscapes(std::string_view text);

// Escapes for a query component or form value: unreserved characters (RFC 3986 section 2.3)
// stay, a blank becomes '+', everything else %XX with upper-case digits.
std::string QueryEscape(std::string_view text);
void AppendQueryEscaped(std::string& out, std::string_view text);
// Escapes for one path segment: a blank becomes %20 and '/' is escaped.
std::string PathEscape(std::string_view text);
// Every byte outside the unreserved characters as %XX, a blank as %20 (RFC 3986 section 2.1).
std::string PercentEncode(std::string_view text);

}  // namespace quillora
