// The locale list: CLDR identifiers with their English display names.
#pragma once

#include <span>
#include <string_view>

namespace quillora::core {

struct Locale {
  std::string_view Id;     // "zh-Hant-TW"
  std::string_view Value;  // "Chinese (Traditional, Taiwan)"
};

// Every entry, alphabetical (byte order) by display name; the list never changes.
std::span<const Locale> GetLocales();

// The entry whose Id equals id exactly, or nullptr.
const Locale* FindLocale(std::string_view id);

}  // namespace quillora::core
