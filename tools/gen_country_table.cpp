// Build-time generator: the ISO 3166-1 countries of iso-codes (English name, alpha-2, alpha-3,
// flag emoji) as a C++ table sorted by name, plus the other English names iso-codes gives.
//
// usage: gen_country_table <iso_3166-1.json> <output.cpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "generator_output.hpp"

namespace {

using quillora::tools::Literal;

struct Entry {
  std::string name;
  std::string alpha2;
  std::string alpha3;
  std::vector<std::string> otherNames;
};

bool IsUpperCode(const std::string& code, std::size_t length) {
  return code.size() == length &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The pair of regional indicator symbols for the alpha-2 code, in UTF-8.
std::string Flag(const std::string& alpha2) {
  std::string out;
  for (char c : alpha2) {
    const unsigned cp = 0x1F1E6u + static_cast<unsigned>(c - 'A');
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_country_table <iso_3166-1.json> <output.cpp>\n";
    return 2;
  }
  nlohmann::json doc;
  try {
    std::ifstream in(argv[1]);
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "cannot read " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (const auto& item : doc.at("3166-1")) {
    Entry e;
    e.name = item.at("name").get<std::string>();
    e.alpha2 = item.at("alpha_2").get<std::string>();
    e.alpha3 = item.at("alpha_3").get<std::string>();
    if (e.name.empty() || !IsUpperCode(e.alpha2, 2) || !IsUpperCode(e.alpha3, 3)) {
      std::cerr << "unexpected entry " << item.dump() << "\n";
      return 1;
    }
    for (const char* key : {"common_name", "official_name"}) {
      if (item.contains(key)) {
        std::string other = item.at(key).get<std::string>();
        if (other != e.name) {
          e.otherNames.push_back(std::move(other));
        }
      }
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) {
    std::cerr << argv[1] << " lists no countries\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::ostringstream out;
  out << "// Generated at build time from " << argv[1] << "; do not edit.\n"
      << "#include \"core/reference/generated_tables.hpp\"\n\n"
      << "namespace quillora::core::detail {\n"
      << "namespace {\n\n"
      << "constexpr Country kTable[] = {\n";
  for (const Entry& e : entries) {
    out << "    {" << Literal(e.name) << ", " << Literal(e.alpha2) << ", " << Literal(e.alpha3)
        << ", " << Literal(Flag(e.alpha2)) << "},\n";
  }
  out << "};\n\n"
      << "constexpr CountryAlias kAliases[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const std::string& other : entries[i].otherNames) {
      out << "    {" << Literal(other) << ", " << i << "},\n";
    }
  }
  out << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const Country> CountryTable() { return kTable; }\n"
      << "std::span<const CountryAlias> CountryAliasTable() { return kAliases; }\n\n"
      << "}  // namespace quillora::core::detail\n";
  return quillora::tools::WriteIfChanged(argv[2], out.str()) ? 0 : 1;
}
