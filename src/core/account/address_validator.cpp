/*
 * Checks an address against a table of length limits and then against the known countries.
 * ValidateAddress walks the table in order and stops at the first failure, so the order of the
 * rows decides which message is returned when several fields are too long.
 */
#include "core/account/address_validator.hpp"

#include <string_view>

#include "core/reference/countries.hpp"

namespace quillora::core {
namespace {

struct LengthRule {
  // Pointer to member, so that one loop can read a different field of the input for each row.
  std::string ValidateAddressInput::*field;
  std::size_t maxBytes;
  std::string_view description;
};

// In the order the form shows the fields.
constexpr LengthRule kLengthRules[] = {
    {&ValidateAddressInput::AddressLine1, 60,
     "Please ensure the address line 1 is no longer than 60 characters."},
    {&ValidateAddressInput::AddressLine2, 60,
     "Please ensure the address line 2 is no longer than 60 characters."},
    {&ValidateAddressInput::AddressLocality, 60,
     "Please ensure the locality is no longer than 60 characters."},
    {&ValidateAddressInput::AddressRegion, 60,
     "Please ensure the region is no longer than 60 characters."},
    {&ValidateAddressInput::AddressPostalCode, 30,
     "Please ensure the postal code is no longer than 30 characters."},
};

}  // namespace

Status AddressValidator::ValidateAddress(const ValidateAddressInput& input) const {
  for (const LengthRule& rule : kLengthRules) {
    // size() counts bytes: 31 letters "é" take 62 bytes in UTF-8 and exceed a limit of 60.
    if ((input.*rule.field).size() > rule.maxBytes) {
      return FailValidation("", std::string(rule.description));
    }
  }
  // An empty country passes; a non-empty one must be known to FindCountry.
  if (!input.AddressCountry.empty() && FindCountry(input.AddressCountry) == nullptr) {
    return FailValidation("", "Invalid country.");
  }
  return {};
}

}  // namespace quillora::core
