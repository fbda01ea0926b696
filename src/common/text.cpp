/*
 * Trims and folds white space and checks or repairs UTF-8. The trimming functions return views
 * into the caller's text, so that text must outlive the result, while folding and repairing build
 * new strings. Both UTF-8 functions walk the text with Utf8SequenceAt, which alone decides what is
 * well-formed, so they agree on every input.
 */
#include "common/text.hpp"

namespace quillora {

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kWhiteSpace);
  // A character other than white space exists here, so last is at least first: " a b " gives 1 and
  // 3, hence 3 characters.
  return text.substr(first, last - first + 1);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

std::string FoldWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (kWhiteSpace.find(c) != std::string_view::npos) {
      if (!inRun) {
        out += ' ';
      }
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

namespace {

// The length of the well-formed sequence at text[i], or 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0x80 to 0xC1 cannot lead: they are continuation bytes or, for 0xC0 and 0xC1, overlong forms of
  // ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text yields 0 before any
  // later byte is read.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = i + 2; k < i + length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = Utf8SequenceAt(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so a cut-off 0xE2 0x82 gives two replacements and a good
      // character right after it is still found.
      ++i;
    }
  }
  return out;
}

}  // namespace quillora
