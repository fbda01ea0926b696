// The one JSON writer: members as given, <, > and & escaped as \u003c, \u003e and \u0026, and
// invalid UTF-8 replaced rather than thrown on.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillora {

// Compact JSON text with the HTML-sensitive characters escaped (no final line feed).
std::string DumpJson(const nlohmann::json& value);
std::string DumpJson(const nlohmann::ordered_json& value);

// Same escaping, indented by `indent` blanks per level.
std::string DumpJsonIndented(const nlohmann::ordered_json& value, int indent);

// Escapes <, > and & in already-encoded JSON text.
std::string EscapeJsonHtml(const std::string& json);

}  // namespace quillora
