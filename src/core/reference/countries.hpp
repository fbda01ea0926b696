// The ISO 3166-1 country table and the phone-country list built from it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::core {

struct Country {
  std::string_view Name;    // English, as iso-codes names it: "Korea, Republic of"
  std::string_view Alpha2;  // "KR"
  std::string_view Alpha3;  // "KOR"
  std::string_view Flag;    // the two regional indicator symbols of Alpha2
};

// Every country, sorted by Name (byte order).
std::span<const Country> GetCountries();

// Recognises a country from an alpha-2 or alpha-3 code or an English name. Letter case is
// ignored, and so is everything from an opening parenthesis on ("United States (of America)").
// Returns nullptr when nothing matches.
const Country* FindCountry(std::string_view text);

// The international calling codes of a country, without "+"; empty when it has none.
std::vector<int> GetCallingCodes(const Country& country);

struct PhoneCountry {
  std::string Code;  // "+44"
  std::string Name;  // "<flag> - United Kingdom (+44)"
};

// One entry per calling code of every country that has one or two, in country order. Several
// entries can share a Code.
const std::vector<PhoneCountry>& GetPhoneCountries();

}  // namespace quillora::core
