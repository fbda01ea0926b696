/*
 * Turns text into %XX form and back for URLs and form values. The encoders share AppendEscaped and
 * differ only in which reserved characters stay and how a blank is written. The decoders share
 * Decode, a single left-to-right pass whose strict flag picks between an error and keeping a stray
 * '%'. Nothing is kept between calls.
 */
#include "common/percent_encoding.hpp"

#include "common/hex.hpp"

namespace quillora {
namespace {

bool IsEscapeAt(std::string_view text, std::size_t i) {
  // The bounds test comes first so that neither digit is read past the end: for "%4" at 0, 0 + 2 <
  // 2 is false.
  return i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view text, std::string_view keep,
                   bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // As unsigned char, a byte above 0x7F shifts to a table index of 8 to 15, not a negative one:
  // 0xC3 gives "%C3".
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Decodes into `out`; false at the first malformed escape when `strict`, else that '%' is kept.
bool Decode(std::string_view text, bool plusAsSpace, bool strict, std::string& out,
            std::size_t& failedAt) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && IsEscapeAt(text, i)) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else if (c == '%' && strict) {
      failedAt = i;
      return false;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  std::size_t failedAt = 0;
  if (!Decode(text, plusAsSpace, true, out, failedAt)) {
    return Fail("invalid URL escape \"" + std::string(text.substr(failedAt, 3)) + "\"");
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text, bool plusAsSpace) {
  std::string out;
  std::size_t failedAt = 0;
  Decode(text, plusAsSpace, false, out, failedAt);
  return out;
}

bool HasValidPercentEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (!IsEscapeAt(text, i)) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, "", true);
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view text) {
  // `text` must not point into `out`, which may reallocate while it grows.
  AppendEscaped(out, text, "", true);
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, "", false);
  return out;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // '+' stays here, so such a segment must be decoded with plusAsSpace false to come back
  // unchanged.
  AppendEscaped(out, text, "$&+,:;=@", false);
  return out;
}

}  // namespace quillora
