/*
 * Checks how a validation error turns into text and that wrapping an error prefixes its message
 * while keeping the validation payload readable.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(ValidationErrorTest, TextShowsCodeOnlyWhenNotBlank) {
  EXPECT_EQ(ValidationError({"invalid_request", "Bad."}).Text(), "(invalid_request) Bad.");
  EXPECT_EQ(ValidationError({"", "Bad."}).Text(), "Bad.");
  EXPECT_EQ(ValidationError({"  ", "Bad."}).Text(), "Bad.");
}

TEST(ErrorTest, WrapKeepsValidationPayload) {
  Error e = Error::Validation("invalid_scope", "No.").Wrap("unable to validate");
  EXPECT_EQ(e.Message(), "unable to validate: (invalid_scope) No.");
  // Fatal on failure, because the next line dereferences the result of AsValidation.
  ASSERT_TRUE(e.IsValidation());
  EXPECT_EQ(e.AsValidation()->code, "invalid_scope");
  EXPECT_FALSE(Error("boom").Wrap("unable to x").IsValidation());
}

}  // namespace
}  // namespace quillora
