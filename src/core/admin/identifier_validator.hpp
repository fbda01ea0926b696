// The rule for the identifiers of clients, resources, permissions and groups, and for the keys
// of user and group attributes.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::core {

class IdentifierValidator {
 public:
  static constexpr std::size_t kMaxLength = 32;
  static constexpr std::size_t kMinLength = 3;

  // Answers the first rule that fails as a ValidationError without a code: at most 32 bytes;
  // at least 3 when `enforceMinLength`; a letter first, then letters, digits, "-" and "_", a
  // letter or digit last, and neither "--" nor "__" (a dash next to an underscore is allowed).
  Status ValidateIdentifier(std::string_view identifier, bool enforceMinLength) const;
};

}  // namespace quillora::core
