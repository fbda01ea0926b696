/*
 * Checks a phone entered as a calling code and a number, and splits a stored phone back into those
 * two fields. Either field requires the other, and leaving both empty means no phone. The split
 * does no checking of its own.
 */
#include "core/account/phone_validator.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "core/reference/countries.hpp"

namespace quillora::core {

Status PhoneValidator::ValidatePhone(const ValidatePhoneInput& input) const {
  if (!input.PhoneNumberCountry.empty()) {
    const auto& countries = GetPhoneCountries();
    // Codes are compared as exact text, so "44" does not find "+44".
    const bool known = std::any_of(countries.begin(), countries.end(), [&](const PhoneCountry& c) {
      return c.Code == input.PhoneNumberCountry;
    });
    if (!known) {
      return FailValidation("", "Phone country is invalid.");
    }
    if (input.PhoneNumber.empty()) {
      return FailValidation(
          "",
          "The phone number field must contain a valid phone number. To remove the phone number "
          "information, please select the (blank) option from the dropdown menu for the phone "
          "country and leave the phone number field empty.");
    }
  }
  // An empty number gets this far only with an empty country, which is the "no phone" case.
  if (input.PhoneNumber.empty()) {
    return {};
  }
  // RE2 matches in linear time; a backtracking engine is exponential on this pattern.
  static const RE2 kPattern(R"(^[0-9]+([- ]?[0-9]+)*$)");
  // "12 34-56" passes; "12  34" with two blanks, "12-" and "+12" do not.
  if (!RE2::FullMatch(input.PhoneNumber, kPattern)) {
    return FailValidation("",
                          "Please enter a valid number. Phone numbers can contain only digits, and "
                          "may include single spaces or hyphens as separators.");
  }
  // After the pattern the text is plain ASCII, so bytes and characters are the same count.
  if (input.PhoneNumber.size() > 30) {
    return FailValidation("", "The maximum allowed length for a phone number is 30 characters.");
  }
  if (input.PhoneNumberCountry.empty()) {
    return FailValidation("", "You must select a country for your phone number.");
  }
  return {};
}

ValidatePhoneInput PhoneFormOf(const std::string& stored, bool verified) {
  ValidatePhoneInput form;
  // "+44 20 7946" becomes "+44" and "20 7946". Without a blank both fields stay empty, which
  // ValidatePhone accepts.
  if (const auto blank = stored.find(' '); blank != std::string::npos) {
    form.PhoneNumberCountry = stored.substr(0, blank);
    form.PhoneNumber = stored.substr(blank + 1);
  }
  form.PhoneNumberVerified = verified;
  return form;
}

}  // namespace quillora::core
