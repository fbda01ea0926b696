/*
 * Serves the generated locale table and finds entries by a linear scan with exact, case-sensitive
 * comparison. Returned pointers refer to the table's own entries, so callers must not free them.
 */
#include "core/reference/locales.hpp"

#include <algorithm>

#include "core/reference/generated_tables.hpp"

namespace quillora::core {

std::span<const Locale> GetLocales() {
  return detail::LocaleTable();
}

const Locale* FindLocale(std::string_view id) {
  const auto table = detail::LocaleTable();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Locale& l) { return l.Id == id; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quillora::core
