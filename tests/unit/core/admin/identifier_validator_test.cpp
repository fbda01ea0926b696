/*
 * Runs ValidateIdentifier over a table of identifiers and checks the exact refusal for each. The
 * order of the rules matters as much as the rules: both length limits come before the format, and
 * the caller can switch off the minimum.
 */
#include "core/admin/identifier_validator.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::core {
namespace {

const std::string kTooLong = "The identifier cannot exceed a maximum length of 32 characters.";
const std::string kTooShort = "The identifier must be at least 3 characters long.";
const std::string kFormat =
    "Invalid identifier format. It must start with a letter, can include letters, numbers, "
    "dashes, and underscores, but cannot end with a dash or underscore, or have two "
    "consecutive dashes or underscores.";

TEST(IdentifierValidatorTest, RulesInOrder) {
  struct Case {
    std::string identifier;
    bool enforceMin;
    std::string error;  // empty: valid
  };
  // With the minimum off, an empty identifier still fails, because the format demands a leading
  // letter. Two different separators in a row are allowed, two equal ones are not. The over-long
  // entries have 1 + 32 = 33 and 17 * 2 = 34 bytes.
  const Case cases[] = {
      {"a", true, kTooShort},
      {"a", false, ""},
      {"", true, kTooShort},
      {"", false, kFormat},
      {"abc", true, ""},
      {"ab", true, kTooShort},
      {"Shop-API_v2", true, ""},
      {std::string(32, 'a'), true, ""},
      // The length is looked at before the format.
      {"1" + std::string(32, 'a'), true, kTooLong},
      {"1ab", true, kFormat},
      {"-ab", true, kFormat},
      {"abc-", true, kFormat},
      {"abc_", false, kFormat},
      {"a--b", true, kFormat},
      {"a__b", true, kFormat},
      {"a-_b", true, ""},
      {"a_-b", true, ""},
      {"ab c", true, kFormat},
      {"abc\n", true, kFormat},
      {"ab:c", true, kFormat},
      {"\xc3\xa9t\xc3\xa9", true, kFormat},  // letters, but not A to Z
      // Bytes, not characters: 17 two-byte letters are over the limit.
      {std::string(17 * 2, '\xc3'), true, kTooLong},
  };
  const IdentifierValidator validator;
  for (const Case& c : cases) {
    auto result = validator.ValidateIdentifier(c.identifier, c.enforceMin);
    // Valid entries stop here, since the checks below read error(), which exists only on a
    // refusal.
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.identifier << ": " << result.error().Message();
      continue;
    }
    ASSERT_FALSE(result) << c.identifier;
    ASSERT_TRUE(result.error().IsValidation()) << c.identifier;
    // The refusal is a validation error with an empty code, so callers have only the message to go
    // by.
    EXPECT_EQ(result.error().AsValidation()->code, "") << c.identifier;
    EXPECT_EQ(result.error().Message(), c.error) << c.identifier;
  }
}

}  // namespace
}  // namespace quillora::core
