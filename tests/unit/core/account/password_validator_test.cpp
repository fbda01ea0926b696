/*
 * Checks which rules each password policy applies and which message comes first when several are
 * broken. Policies differ in minimum length and in the character classes they demand, while a
 * 72-byte maximum holds even under None. Each case is one static call, so no state passes between
 * cases.
 */
#include "core/account/password_validator.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::core {
namespace {

using data::PasswordPolicy;

TEST(PasswordValidator, EachPolicyAnswersItsFirstBrokenRule) {
  // "abcdefgh" lacks both an uppercase letter and a digit, and the uppercase message wins;
  // "ABCDEFGH" likewise reports the lowercase rule before the digit.
  const std::string lowerMsg =
      "As per our policy, a lowercase character is required in the password.";
  const std::string upperMsg =
      "As per our policy, an uppercase character is required in the password.";
  const std::string digitMsg = "As per our policy, your password must contain a numerical digit.";
  const std::string otherMsg =
      "As per our policy, a special character/symbol is required in the password.";
  // Length is measured in bytes but character classes go by whole letters: éÉa1 has 2+2+1+1 = 6
  // bytes and is too short for Medium, while éÉéÉ1 has 9 and its é and É satisfy the case rules.
  const struct {
    PasswordPolicy policy;
    std::string password;
    std::string expected;
  } cases[] = {
      {PasswordPolicy::None, "", "The minimum length for the password is 1 characters"},
      {PasswordPolicy::None, "a", ""},
      {PasswordPolicy::Low, "abcde", "The minimum length for the password is 6 characters"},
      {PasswordPolicy::Low, "abcdef", ""},
      {PasswordPolicy::Medium, "abcdefgh", upperMsg},
      {PasswordPolicy::Medium, "ABCDEFGH", lowerMsg},
      {PasswordPolicy::Medium, "abcdEFGH", digitMsg},
      {PasswordPolicy::Medium, "abcdEFG1", ""},
      // Length counts bytes: four two-byte letters reach eight.
      {PasswordPolicy::Medium,
       "\xC3\xA9\xC3\x89"
       "a1",
       "The minimum length for the password is 8 characters"},
      {PasswordPolicy::Medium,
       "\xC3\xA9\xC3\x89\xC3\xA9\xC3\x89"
       "1",
       ""},                                             // éÉéÉ1
      {PasswordPolicy::Medium, "abcdEFG\xD9\xA3", ""},  // Arabic-Indic digit three
      {PasswordPolicy::High, "abcdEFGH12", otherMsg},
      {PasswordPolicy::High, "abcd EFGH1", ""},  // a space is a special character
      {PasswordPolicy::High, "abcd-EFGH1", ""},
      {static_cast<PasswordPolicy>(7), "x", ""},
      {PasswordPolicy::None, std::string(72, 'a'), ""},
      {PasswordPolicy::None, std::string(73, 'a'), "The password cannot be longer than 72 bytes."},
  };
  for (const auto& c : cases) {
    const auto status = PasswordValidator::ValidatePassword(c.policy, c.password);
    // Success is compared as an empty text; a failure is expected to carry a validation payload,
    // which is read directly.
    EXPECT_EQ(status ? std::string() : status.error().AsValidation()->description, c.expected)
        << "policy " << static_cast<int>(c.policy) << ", password '" << c.password << "'";
  }
}

}  // namespace
}  // namespace quillora::core
