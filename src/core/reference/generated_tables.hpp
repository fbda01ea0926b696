// Tables generated into the build from installed data (ICU's CLDR data, iso-codes).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/reference/countries.hpp"
#include "core/reference/locales.hpp"

namespace quillora::core::detail {

std::span<const Locale> LocaleTable();

// Another English name of the country at Index of CountryTable (common or official name).
struct CountryAlias {
  std::string_view Name;
  std::size_t Index;
};

std::span<const Country> CountryTable();
std::span<const CountryAlias> CountryAliasTable();

}  // namespace quillora::core::detail
