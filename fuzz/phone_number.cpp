// The phone rule (PhoneValidator::ValidatePhone) with any country and number:
//   - the answer is the one a hand-written reading of the rules gives, rule by rule in order
//     (country known, number present, digit groups with single blanks or hyphens, at most 30
//     bytes, country present), so an accepted number is always digits in that shape;
//   - every refusal is a ValidationError without a code.
#include <algorithm>
#include <string>

#include "core/account/phone_validator.hpp"
#include "core/reference/countries.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillora;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Groups of digits with one blank or hyphen between two groups.
bool IsDigitGroups(std::string_view number) {
  if (number.empty() || !IsDigit(number.front()) || !IsDigit(number.back())) {
    return false;
  }
  for (std::size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    if (IsDigit(c)) {
      continue;
    }
    if ((c != ' ' && c != '-') || !IsDigit(number[i + 1])) {
      return false;
    }
  }
  return true;
}

std::string Expected(const std::string& country, const std::string& number) {
  if (!country.empty()) {
    const auto& list = core::GetPhoneCountries();
    if (std::none_of(list.begin(), list.end(),
                     [&](const core::PhoneCountry& c) { return c.Code == country; })) {
      return "Phone country is invalid.";
    }
    if (number.empty()) {
      return "number required";
    }
  }
  if (number.empty()) {
    return "";
  }
  if (!IsDigitGroups(number)) {
    return "pattern";
  }
  if (number.size() > 30) {
    return "The maximum allowed length for a phone number is 30 characters.";
  }
  if (country.empty()) {
    return "You must select a country for your phone number.";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Mostly a real calling code, so that the number rules are reached.
  std::string country;
  const auto& list = core::GetPhoneCountries();
  const auto pick = provider.ConsumeIntegral<std::uint16_t>();
  if (pick % 4 == 0) {
    country = provider.ConsumeRandomLengthString(12);
  } else if (pick % 4 != 1) {
    country = list[pick % list.size()].Code;
  }
  const std::string number = provider.ConsumeRemainingBytesAsString();

  const Status result = core::PhoneValidator().ValidatePhone({country, number, false});
  const std::string expected = Expected(country, number);
  if (expected.empty()) {
    FUZZ_CHECK(result);
    FUZZ_CHECK(number.empty() || (IsDigitGroups(number) && number.size() <= 30));
    return 0;
  }
  FUZZ_CHECK(!result);
  const auto refusal = result.error().AsValidation();
  FUZZ_CHECK(refusal.has_value());
  FUZZ_CHECK(refusal->code.empty());
  if (expected == "number required") {
    FUZZ_CHECK(refusal->description.starts_with("The phone number field must contain"));
  } else if (expected == "pattern") {
    FUZZ_CHECK(refusal->description.starts_with("Please enter a valid number."));
  } else {
    FUZZ_CHECK(refusal->description == expected);
  }
  return 0;
}
