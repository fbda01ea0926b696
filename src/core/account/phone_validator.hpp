// The rules for the phone number a user or an administrator enters: a calling code from the
// phone-country list and the number as typed.
#pragma once

#include <string>

#include "common/errors.hpp"

namespace quillora::core {

struct ValidatePhoneInput {
  std::string PhoneNumberCountry;  // a calling code such as "+44", or empty
  std::string PhoneNumber;         // digits in groups, as typed (trimmed)
  bool PhoneNumberVerified = false;
};

// The form of a stored phone "<calling code> <number>", split at its first blank so that a number
// with blanks inside stays whole; a stored text without a blank shows as no phone.
ValidatePhoneInput PhoneFormOf(const std::string& stored, bool verified);

class PhoneValidator {
 public:
  // A blank country with an empty number is valid: it removes the phone. Otherwise the country
  // must be a Code of GetPhoneCountries and the number digits with single blanks or hyphens
  // between groups, at most 30 bytes. Answers the first rule that fails as a ValidationError
  // without a code.
  Status ValidatePhone(const ValidatePhoneInput& input) const;
};

}  // namespace quillora::core
