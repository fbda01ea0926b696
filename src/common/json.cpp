/*
 * Serialises JSON values and then escapes the finished text, so all three writers share one pass.
 */
#include "common/json.hpp"

namespace quillora {

std::string EscapeJsonHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DumpJson(const nlohmann::json& value) {
  // An indent of -1 puts everything on one line.
  return EscapeJsonHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  return EscapeJsonHtml(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string DumpJsonIndented(const nlohmann::ordered_json& value, int indent) {
  return EscapeJsonHtml(
      value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace quillora
