// The markup filter for user-entered free text (profile fields and the like):
//   - the output is valid UTF-8 whatever the input was;
//   - text without markup characters passes unchanged;
#include <string>

#include "fuzz_check.hpp"
#include "security/sanitizer.hpp"

namespace {

using namespace quillora;

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    std::uint32_t cp = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 2) {
        return false;
      }
      cp = (cp << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Printable ASCII, tabs and line feeds without '<' or '&'. (Other control characters come out as
// U+FFFD, as HTML parsing has it.)
bool IsPlainText(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '<' || c == '&' || c >= 0x7f || (c < 0x20 && c != '\t' && c != '\n')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const security::InputSanitizer sanitizer;
  const std::string out = sanitizer.Sanitize(text);
  FUZZ_CHECK(IsValidUtf8(out));
  if (IsPlainText(text)) {
    FUZZ_CHECK(out == text);
  }
  return 0;
}
