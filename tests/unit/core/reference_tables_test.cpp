/*
 * Pins down the lists of locales, countries, phone codes and themes: their size, order and format,
 * and which spellings the lookups accept. Locale lookup is exact, while country lookup ignores
 * case and surrounding blanks and takes names or codes. Several expected sizes and names depend on
 * the ICU, iso-codes and libphonenumber data in use, so a data update can change them.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "core/reference/countries.hpp"
#include "core/reference/locales.hpp"
#include "core/reference/themes.hpp"

namespace quillora::core {
namespace {

TEST(Locales, CldrIdentifiersWithEnglishNamesInAlphabeticalOrder) {
  const auto locales = GetLocales();
  // ICU 72 (Debian 12) carries 805 locales; the POSIX variant of en-US is left out.
  EXPECT_EQ(locales.size(), 804u);
  EXPECT_TRUE(std::is_sorted(locales.begin(), locales.end(),
                             [](const Locale& a, const Locale& b) { return a.Value < b.Value; }));
  // The order is by display name, so these are the ids of the first and last names, not the lowest
  // and highest ids.
  EXPECT_EQ(locales.front().Id, "af");
  EXPECT_EQ(locales.back().Id, "zu-ZA");

  // Language, then an optional script, then an optional region of two letters or three digits:
  // az-Cyrl, zh-Hant-TW and es-419 all fit. FullMatch anchors both ends, so a variant suffix
  // fails.
  const RE2 form("[a-z]{2,3}(-[A-Z][a-z]{3})?(-([A-Z]{2}|[0-9]{3}))?");
  std::set<std::string_view> ids;
  for (const Locale& l : locales) {
    EXPECT_TRUE(RE2::FullMatch(l.Id, form)) << l.Id;
    EXPECT_FALSE(l.Value.empty()) << l.Id;
    EXPECT_TRUE(ids.insert(l.Id).second) << "duplicate " << l.Id;
  }
}

TEST(Locales, DisplayNamesAndExactLookup) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"af", "Afrikaans"},
      {"af-NA", "Afrikaans (Namibia)"},
      {"az-Cyrl", "Azerbaijani (Cyrillic)"},
      {"zh-Hant-TW", "Chinese (Traditional, Taiwan)"},
      {"zu-ZA", "Zulu (South Africa)"},
      {"en-US", "English (United States)"},
      {"es-419", "Spanish (Latin America)"},
  };
  for (const auto& [id, name] : cases) {
    const Locale* l = FindLocale(id);
    ASSERT_NE(l, nullptr) << id;
    EXPECT_EQ(l->Value, name);
  }
  // Underscores, other letter case and the omitted POSIX variant must all miss: the lookup does
  // not normalise its input.
  for (std::string_view bad : {"", "en_US", "EN-US", "en-us", "en-US-POSIX", "xx"}) {
    EXPECT_EQ(FindLocale(bad), nullptr) << bad;
  }
}

TEST(Countries, IsoCodesTableSortedByNameWithFlags) {
  const auto countries = GetCountries();
  EXPECT_EQ(countries.size(), 249u);
  EXPECT_TRUE(std::is_sorted(countries.begin(), countries.end(),
                             [](const Country& a, const Country& b) { return a.Name < b.Name; }));
  std::set<std::string_view> alpha2;
  std::set<std::string_view> alpha3;
  for (const Country& c : countries) {
    EXPECT_TRUE(alpha2.insert(c.Alpha2).second) << c.Alpha2;
    EXPECT_TRUE(alpha3.insert(c.Alpha3).second) << c.Alpha3;
    EXPECT_EQ(c.Flag.size(), 8u) << c.Name;  // two four-byte regional indicators
  }
  const Country* de = FindCountry("DE");
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Name, "Germany");
  EXPECT_EQ(de->Alpha3, "DEU");
  // Each letter maps to U+1F1E6 plus its distance from A: D is 3 on, giving U+1F1E9, and E gives
  // U+1F1EA.
  EXPECT_EQ(de->Flag, "\U0001F1E9\U0001F1EA");
}

TEST(Countries, LookupByNameOrCode) {
  const std::pair<std::string_view, std::string_view> found[] = {
      {"germany", "DEU"},
      {"GERMANY", "DEU"},
      {"DE", "DEU"},
      {"de", "DEU"},
      {"DEU", "DEU"},
      {"deu", "DEU"},
      {"United States (of America)", "USA"},
      {"  united states ", "USA"},
      {"United States of America", "USA"},  // iso-codes' official name
      {"Bolivia", "BOL"},                   // its common name
      {"Bolivia, Plurinational State of", "BOL"},
      {"Holy See (Vatican City State)", "VAT"},
      {"holy see", "VAT"},
      {"\xC3\x85land Islands", "ALA"},  // Åland Islands
      {"\xC3\x85LAND ISLANDS", "ALA"},
      {"c\xC3\xb4te d'ivoire", "CIV"},
      {"C\xC3\x94TE D'IVOIRE", "CIV"},
  };
  // The rows with upper-case and lower-case accented letters must reach the same entry, which
  // folding ASCII letters alone would not do.
  for (const auto& [text, alpha3] : found) {
    const Country* c = FindCountry(text);
    ASSERT_NE(c, nullptr) << text;
    EXPECT_EQ(c->Alpha3, alpha3) << text;
  }
  // Near misses must fail too: blanks alone, a name wholly in brackets, and one letter too many,
  // so a matching prefix is not enough.
  for (std::string_view unknown : {"", "   ", "XX", "XXX", "Atlantis", "(Germany)", "Germanyy"}) {
    EXPECT_EQ(FindCountry(unknown), nullptr) << unknown;
  }
}

TEST(PhoneCountries, OneEntryPerCallingCodeInCountryOrder) {
  const auto& list = GetPhoneCountries();
  // Seven territories have no calling code in libphonenumber (Antarctica, Bouvet Island, ...).
  EXPECT_EQ(list.size(), 242u);

  const auto byName = [&](std::string_view name) -> const PhoneCountry* {
    const auto it = std::find_if(list.begin(), list.end(), [&](const PhoneCountry& p) {
      // The dash before and the bracket after make this an exact match on the name; without them
      // United States would also fit a longer name that begins the same way.
      return p.Name.find(" - " + std::string(name) + " (") != std::string::npos;
    });
    return it == list.end() ? nullptr : &*it;
  };
  const PhoneCountry* uk = byName("United Kingdom");
  ASSERT_NE(uk, nullptr);
  EXPECT_EQ(uk->Code, "+44");
  EXPECT_EQ(uk->Name, "\U0001F1EC\U0001F1E7 - United Kingdom (+44)");
  ASSERT_NE(byName("United States"), nullptr);
  ASSERT_NE(byName("Canada"), nullptr);
  // Two countries sharing +1 keep separate entries, so a code alone does not identify one.
  EXPECT_EQ(byName("United States")->Code, "+1");
  EXPECT_EQ(byName("Canada")->Code, "+1");
  EXPECT_EQ(byName("Antarctica"), nullptr);

  // The name group is greedy and the code is tied to the end, so a name with brackets of its own
  // is still split at the last pair.
  const RE2 entry(R"((\S+) - (.+) \((\+[1-9][0-9]*)\))");
  std::string previousName;
  for (const PhoneCountry& p : list) {
    std::string flag;
    std::string name;
    std::string code;
    ASSERT_TRUE(RE2::FullMatch(p.Name, entry, &flag, &name, &code)) << p.Name;
    EXPECT_EQ(code, p.Code);
    EXPECT_LE(previousName, name);
    previousName = name;
  }
}

TEST(UIThemes, TheStyleSheetThemesInOrderAsAFreshList) {
  const std::vector<std::string> expected = {
      "light",  "dark",      "cupcake",   "bumblebee", "emerald",  "corporate", "synthwave",
      "retro",  "cyberpunk", "valentine", "halloween", "garden",   "forest",    "aqua",
      "lofi",   "pastel",    "fantasy",   "wireframe", "black",    "luxury",    "dracula",
      "cmyk",   "autumn",    "business",  "acid",      "lemonade", "night",     "coffee",
      "winter", "dim",       "nord",      "sunset"};
  auto themes = GetUIThemes();
  EXPECT_EQ(themes, expected);
  // Emptying the caller's list must leave the next call's list whole.
  themes.clear();
  EXPECT_EQ(GetUIThemes().size(), 32u);
}

}  // namespace
}  // namespace quillora::core
