// Build-time generator: the CLDR locales that ICU carries, with their English display names, as a
// C++ table. ICU is needed only here; the server links none of it.
//
// usage: gen_locale_table <output.cpp>

#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "generator_output.hpp"

namespace {

struct Entry {
  std::string id;
  std::string name;
};

bool DisplayName(const char* locale, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UChar name[512];
  const int32_t length = uloc_getDisplayName(locale, "en", name, 512, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    return false;
  }
  char utf8[2048];
  int32_t utf8Length = 0;
  u_strToUTF8(utf8, sizeof utf8, &utf8Length, name, length, &status);
  if (U_FAILURE(status)) {
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(utf8Length));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_locale_table <output.cpp>\n";
    return 2;
  }

  std::vector<Entry> entries;
  const int32_t count = uloc_countAvailable();
  for (int32_t i = 0; i < count; ++i) {
    const char* locale = uloc_getAvailable(i);
    // Only language[-script][-region]: variants such as en_US_POSIX are not offered.
    UErrorCode status = U_ZERO_ERROR;
    char variant[64];
    if (uloc_getVariant(locale, variant, sizeof variant, &status) > 0 || U_FAILURE(status)) {
      continue;
    }
    Entry entry;
    entry.id = locale;
    std::replace(entry.id.begin(), entry.id.end(), '_', '-');
    if (!DisplayName(locale, entry.name)) {
      std::cerr << "no English display name for " << locale << "\n";
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    std::cerr << "ICU lists no locales\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });

  std::ostringstream out;
  out << "// Generated at build time from the CLDR data of ICU " << U_ICU_VERSION
      << "; do not edit.\n"
      << "#include \"core/reference/generated_tables.hpp\"\n\n"
      << "namespace quillora::core::detail {\n"
      << "namespace {\n\n"
      << "constexpr Locale kTable[] = {\n";
  for (const Entry& e : entries) {
    out << "    {" << quillora::tools::Literal(e.id) << ", " << quillora::tools::Literal(e.name)
        << "},\n";
  }
  out << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const Locale> LocaleTable() { return kTable; }\n\n"
      << "}  // namespace quillora::core::detail\n";
  return quillora::tools::WriteIfChanged(argv[1], out.str()) ? 0 : 1;
}
