/*
 * Pins the text ConvertToString gives for strings, booleans and numbers, and the empty string plus
 * single warning for an unsupported type.
 */
#include "server/render/convert.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "log/log.hpp"

namespace quillora::server::render {
namespace {

TEST(ConvertToStringTest, PlainValues) {
  EXPECT_EQ(ConvertToString("abc"), "abc");
  EXPECT_EQ(ConvertToString(std::string("x y")), "x y");
  EXPECT_EQ(ConvertToString(true), "true");
  EXPECT_EQ(ConvertToString(false), "false");
  EXPECT_EQ(ConvertToString(42), "42");
  EXPECT_EQ(ConvertToString(std::int64_t{-9}), "-9");
  EXPECT_EQ(ConvertToString(0.1), "0.1");
  EXPECT_EQ(ConvertToString(1.5), "1.5");
  // Large doubles are written out in full, without an exponent, and 3.0 loses its fraction.
  EXPECT_EQ(ConvertToString(1e21), "1000000000000000000000");
  EXPECT_EQ(ConvertToString(3.0), "3");
}

TEST(ConvertToStringTest, UnsupportedKindWarns) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Opaque {};
  EXPECT_EQ(ConvertToString(Opaque{}), "");
  // The sink refers to the local lines, so it is reset before the ASSERT can return early.
  log::SetSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WRN ConvertToString: unsupported type type="), std::string::npos);
}

}  // namespace
}  // namespace quillora::server::render
