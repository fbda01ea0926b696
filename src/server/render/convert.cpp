/*
 * Turns plain values into text through one overloaded name, giving "" for a number that cannot be
 * written, and logs a warning for types it does not support.
 */
#include "server/render/convert.hpp"

#include <charconv>

#include "log/log.hpp"

namespace quillora::server::render {

std::string ConvertToString(std::string_view text) {
  return std::string(text);
}

std::string ConvertToString(double value) {
  // Fixed notation has no exponent, so the largest doubles take 309 digits and 5e-324 takes 324
  // decimals; both fit.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    return {};
  }
  return std::string(buf, ptr);
}

std::string ConvertToString(bool value) {
  return value ? "true" : "false";
}

std::string ConvertToString(std::int64_t value) {
  return std::to_string(value);
}

std::string ConvertToString(std::uint64_t value) {
  return std::to_string(value);
}

namespace detail {
void WarnUnsupportedConversion(const char* typeName) {
  log::Warn("ConvertToString: unsupported type", {{"type", typeName}});
}
}  // namespace detail

}  // namespace quillora::server::render
