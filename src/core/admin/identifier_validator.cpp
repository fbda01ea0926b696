/*
 * Tests an identifier for length first and shape second, and returns the first rule it breaks as a
 * ValidationError with the text to show.
 */
#include "core/admin/identifier_validator.hpp"

#include <string>

#include <re2/re2.h>

namespace quillora::core {
namespace {

const RE2& IdentifierPattern() {
  // Compiled on the first call and reused afterwards. The optional tail lets a lone letter match,
  // so "a" fits while "a-" does not.
  static const RE2 pattern("[a-zA-Z]([a-zA-Z0-9_-]*[a-zA-Z0-9])?");
  return pattern;
}

}  // namespace

Status IdentifierValidator::ValidateIdentifier(std::string_view identifier,
                                               bool enforceMinLength) const {
  if (identifier.size() > kMaxLength) {
    return FailValidation("", "The identifier cannot exceed a maximum length of " +
                                  std::to_string(kMaxLength) + " characters.");
  }
  if (enforceMinLength && identifier.size() < kMinLength) {
    return FailValidation(
        "", "The identifier must be at least " + std::to_string(kMinLength) + " characters long.");
  }
  // The pattern alone would accept "a--b", so doubled separators are searched for separately.
  if (!RE2::FullMatch(identifier, IdentifierPattern()) ||
      identifier.find("--") != std::string_view::npos ||
      identifier.find("__") != std::string_view::npos) {
    return FailValidation(
        "",
        "Invalid identifier format. It must start with a letter, can include letters, numbers, "
        "dashes, and underscores, but cannot end with a dash or underscore, or have two "
        "consecutive dashes or underscores.");
  }
  return {};
}

}  // namespace quillora::core
