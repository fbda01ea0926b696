/*
 * Translates a password policy into a row of requirements and tests the password against it,
 * stopping at the first one broken. Length comes before content, so the patterns run only on texts
 * of bounded size. The 72-byte ceiling applies under every policy, the absent one included.
 */
#include "core/account/password_validator.hpp"

#include <re2/re2.h>

#include <string>

namespace quillora::core {

namespace {

struct PolicyRow {
  std::size_t minLength;
  bool lower;
  bool upper;
  bool digit;
  bool other;
};

// Has no default label, so that a compiler that warns about unhandled enumerators can point here
// when a policy is added.
PolicyRow RowOf(data::PasswordPolicy policy) {
  switch (policy) {
    case data::PasswordPolicy::Low:
      return {6, false, false, false, false};
    case data::PasswordPolicy::Medium:
      return {8, true, true, true, false};
    case data::PasswordPolicy::High:
      return {10, true, true, true, true};
    case data::PasswordPolicy::None:
      break;
  }
  // One byte is still required without a policy, so an empty password is refused.
  return {1, false, false, false, false};
}

// A partial match: one fitting character anywhere in the text is enough.
bool Contains(std::string_view text, const RE2& pattern) {
  return RE2::PartialMatch(text, pattern);
}

}  // namespace

Status PasswordValidator::ValidatePassword(data::PasswordPolicy policy, std::string_view password) {
  // Static, so each pattern is compiled once, on the first call, and then shared by later ones.
  static const RE2 kLower(R"(\p{Ll})");
  static const RE2 kUpper(R"(\p{Lu})");
  static const RE2 kDigit(R"(\p{Nd})");
  // Excludes every kind of number, not only decimal digits: a blank counts as a symbol, but "½"
  // counts neither here nor as a digit.
  static const RE2 kOther(R"([^\p{L}\p{N}])");

  const PolicyRow row = RowOf(policy);
  if (password.size() < row.minLength) {
    return FailValidation("", "The minimum length for the password is " +
                                  std::to_string(row.minLength) + " characters");
  }
  if (password.size() > kMaxBytes) {
    return FailValidation(
        "", "The password cannot be longer than " + std::to_string(kMaxBytes) + " bytes.");
  }
  if (row.lower && !Contains(password, kLower)) {
    return FailValidation("",
                          "As per our policy, a lowercase character is required in the "
                          "password.");
  }
  if (row.upper && !Contains(password, kUpper)) {
    return FailValidation("",
                          "As per our policy, an uppercase character is required in the "
                          "password.");
  }
  if (row.digit && !Contains(password, kDigit)) {
    return FailValidation("", "As per our policy, your password must contain a numerical digit.");
  }
  if (row.other && !Contains(password, kOther)) {
    return FailValidation("",
                          "As per our policy, a special character/symbol is required in the "
                          "password.");
  }
  return {};
}

}  // namespace quillora::core
