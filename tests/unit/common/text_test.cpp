// The shared text helpers and the percent codec.
#include <gtest/gtest.h>

#include "common/percent_encoding.hpp"
#include "common/text.hpp"

namespace quillora {
namespace {

TEST(TextTest, TrimsBlanksAndWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimBlanks(" \ta b\t "), "a b");
  // Only spaces and tabs count as blanks here, so line breaks at the ends stay, unlike with
  // TrimSpace.
  EXPECT_EQ(TrimBlanks("\na\r"), "\na\r");
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(IsBlank(" x "));
  // Each run of white space becomes one space and the ends are folded, not trimmed: the leading
  // tab leaves a leading space.
  EXPECT_EQ(FoldWhiteSpace("\ta \n b "), " a b ");
}

// Every byte that belongs to no valid sequence gets its own U+FFFD, so a three-byte surrogate
// yields three replacements, not one.
TEST(Utf8Test, ValidatesAndRepairsByteByByte) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string repaired;  // equal to text when valid
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Núñez \xE2\x9C\x93 \xF0\x9F\x98\x80", "Núñez \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"\x80\xBF", r + r},                  // lone continuation bytes
      {"a\xC0\xAF", "a" + r + r},           // overlong slash
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x9C", r + r},                  // cut short at the end
      {"\xE2\x9Cx", r + r + "x"},           // cut short before ASCII
      {"\xFF\xFE utf8", r + r + " utf8"},   //
  };
  for (const Case& c : cases) {
    // Validity is derived from the table: a text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.repaired) << c.text;
    EXPECT_EQ(RepairUtf8(c.text), c.repaired) << c.text;
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.text))) << c.text;
  }
}

TEST(PercentDecodeTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(*PercentDecode("a%20b%2Fc%2f", false), "a b/c/");
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(*PercentDecode("a+b", true), "a b");
  EXPECT_EQ(*PercentDecode("%E2%9C%93", false), "\xE2\x9C\x93");
  // An escape needs two hex digits right after the percent sign; in "%%41" the first percent is
  // followed by another one, so the whole text is refused.
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad, true)) << bad;
    EXPECT_FALSE(HasValidPercentEscapes(bad)) << bad;
  }
  EXPECT_TRUE(HasValidPercentEscapes("a%20b"));
  // The lenient form keeps what is not an escape.
  EXPECT_EQ(PercentDecodeLenient("%zz+%41%4", true), "%zz A%4");
}

TEST(PercentEncodeTest, EscapesComponents) {
  // A space is written as a plus, so a literal plus must become %2B to survive decoding.
  EXPECT_EQ(QueryEscape("a b+c/é"), "a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c@d"), "a%20b%2Fc@d");
  EXPECT_EQ(PercentEncode("a b+c/~"), "a%20b%2Bc%2F~");
  std::string out = "x=";
  // Appends to the buffer; the "x=" already there must stay unescaped.
  AppendQueryEscaped(out, "~ &");
  EXPECT_EQ(out, "x=~+%26");
}

}  // namespace
}  // namespace quillora
