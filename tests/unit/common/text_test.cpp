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
  EXPECT_EQ(TrimBlanks("\na\r"), "\na\r");
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_EQ(FoldWhiteSpace("\ta \n b "), " a b ");
}

TEST(PercentDecodeTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(*PercentDecode("a%20b%2Fc%2f", false), "a b/c/");
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(*PercentDecode("a+b", true), "a b");
  EXPECT_EQ(*PercentDecode("%E2%9C%93", false), "\xE2\x9C\x93");
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad, true)) << bad;
    EXPECT_FALSE(HasValidPercentEscapes(bad)) << bad;
  }
  EXPECT_TRUE(HasValidPercentEscapes("a%20b"));
  // The lenient form keeps what is not an escape.
  EXPECT_EQ(PercentDecodeLenient("%zz+%41%4", true), "%zz A%4");
}

TEST(PercentEncodeTest, EscapesComponents) {
  EXPECT_EQ(QueryEscape("a b+c/é"), "a+b%2Bc%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c@d"), "a%20b%2Fc@d");
  EXPECT_EQ(PercentEncode("a b+c/~"), "a%20b%2Bc%2F~");
  std::string out = "x=";
  AppendQueryEscaped(out, "~ &");
  EXPECT_EQ(out, "x=~+%26");
}

}  // namespace
}  // namespace quillora
