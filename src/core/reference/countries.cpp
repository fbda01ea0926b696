#include "core/reference/countries.hpp"

#include <phonenumbers/phonenumberutil.h>

#include <unordered_map>

#include "core/reference/generated_tables.hpp"

namespace quillora::core {
namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The form names are compared in: cut at the first "(", trimmed, letters folded to lower case.
// Besides ASCII this folds the Latin-1 capitals (two-byte UTF-8 C3 80..C3 9E but for the
// multiplication sign), which covers every accented letter in the English country names.
std::string NameKey(std::string_view text) {
  text = text.substr(0, text.find('('));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::string key;
  key.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC3 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) {
        next = static_cast<unsigned char>(next + 0x20);
      }
      key += static_cast<char>(c);
      key += static_cast<char>(next);
      ++i;
      continue;
    }
    key += AsciiLower(static_cast<char>(c));
  }
  return key;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

const std::unordered_map<std::string, const Country*>& NameIndex() {
  static const auto index = [] {
    std::unordered_map<std::string, const Country*> map;
    const auto table = detail::CountryTable();
    for (const Country& c : table) {
      map.emplace(NameKey(c.Name), &c);
    }
    for (const detail::CountryAlias& alias : detail::CountryAliasTable()) {
      map.emplace(NameKey(alias.Name), &table[alias.Index]);
    }
    return map;
  }();
  return index;
}

}  // namespace

std::span<const Country> GetCountries() {
  return detail::CountryTable();
}

const Country* FindCountry(std::string_view text) {
  const std::string key = NameKey(text);
  if (key.empty()) {
    return nullptr;
  }
  if (key.size() == 2 || key.size() == 3) {
    for (const Country& c : detail::CountryTable()) {
      if (EqualsIgnoringAsciiCase(key, key.size() == 2 ? c.Alpha2 : c.Alpha3)) {
        return &c;
      }
    }
  }
  const auto& index = NameIndex();
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

std::vector<int> GetCallingCodes(const Country& country) {
  // libphonenumber knows one calling code per region (0 for a region it has no plan for, such
  // as Antarctica); the shared North American code +1 is reported for each of its members.
  const int code = i18n::phonenumbers::PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(
      std::string(country.Alpha2));
  if (code <= 0) {
    return {};
  }
  return {code};
}

const std::vector<PhoneCountry>& GetPhoneCountries() {
  static const auto list = [] {
    std::vector<PhoneCountry> out;
    for (const Country& c : GetCountries()) {
      const std::vector<int> codes = GetCallingCodes(c);
      if (codes.size() != 1 && codes.size() != 2) {
        continue;
      }
      for (int code : codes) {
        PhoneCountry entry;
        entry.Code = "+" + std::to_string(code);
        entry.Name = std::string(c.Flag) + " - " + std::string(c.Name) + " (" + entry.Code + ")";
        out.push_back(std::move(entry));
      }
    }
    return out;
  }();
  return list;
}

}  // namespace quillora::core
