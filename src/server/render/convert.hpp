// Text forms of plain values, used when building query strings.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace quillora::server::render {

std::string ConvertToString(std::string_view text);
inline std::string ConvertToString(const std::string& text) {
  return text;
}
inline std::string ConvertToString(const char* text) {
  return text;
}
// Plain decimal notation with the fewest digits that read back to the same value.
std::string ConvertToString(double value);
std::string ConvertToString(bool value);
std::string ConvertToString(std::int64_t value);
std::string ConvertToString(std::uint64_t value);
inline std::string ConvertToString(int value) {
  return ConvertToString(std::int64_t{value});
}
inline std::string ConvertToString(unsigned value) {
  return ConvertToString(std::uint64_t{value});
}

namespace detail {
void WarnUnsupportedConversion(const char* typeName);
}

// Every other kind yields "" and a warning naming the type.
template <class T>
requires(!std::convertible_to<T, std::string_view> && !std::is_arithmetic_v<T>) std::string
    ConvertToString(const T&) {
  detail::WarnUnsupportedConversion(typeid(T).name());
  return {};
}

}  // namespace quillora::server::render
