// Rule tables of the user-agent parser: the uap-core regexes, generated into the build.
#pragma once

#include <array>
#include <span>

namespace quillora::core::ua {

// One uap-core entry. The replacements are, by table: browser family, v1, v2, v3, v4; OS
// family, v1, v2, v3, v4; device family, brand, model (the last two slots unused). nullptr
// marks a replacement the entry does not give.
struct UaRule {
  const char* regex;
  bool caseInsensitive;
  std::array<const char*, 5> replacement;
};

std::span<const UaRule> BrowserRules();
std::span<const UaRule> OsRules();
std::span<const UaRule> DeviceRules();

}  // namespace quillora::core::ua
