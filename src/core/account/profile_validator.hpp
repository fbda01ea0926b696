// The rules for the profile claims a user or an administrator enters, and the conversions of the
// form's gender code and date of birth to what the user record stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ValidateProfileInput {
  std::string Username;
  std::string GivenName;
  std::string MiddleName;
  std::string FamilyName;
  std::string Nickname;
  std::string Website;
  std::string Gender;       // the form code "0", "1" or "2", or empty
  std::string DateOfBirth;  // as typed, YYYY-MM-DD
  std::string ZoneInfoCountryName;
  std::string ZoneInfo;
  std::string Locale;
  std::string Subject;  // of the user being edited
};

class ProfileValidator {
 public:
  // The clock decides what counts as a date of birth in the future.
  ProfileValidator(data::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // An empty name is valid; otherwise 2 to 48 letters of any script, white space, apostrophes
  // and hyphens. `nameField` ("given name") goes into the refusal's sentence.
  static Status ValidateName(std::string_view name, std::string_view nameField);

  // Answers the first rule that fails as a ValidationError without a code; database failures
  // are returned as they are.
  Status ValidateProfile(const ValidateProfileInput& input) const;

 private:
  data::Database& db_;
  const Clock& clock_;
};

// The form's gender code as a number from 0 to 2; nullopt for anything else, the empty text
// included. Decimal with an optional sign, so "01" and "+2" count.
std::optional<int> ParseGenderCode(std::string_view code);
// "female", "male" or "other" for a valid code; "" otherwise.
std::string GenderFromCode(std::string_view code);
// The form code of a stored gender word ("0" for "female"); "" for anything else.
std::string GenderCodeOf(std::string_view gender);

// A calendar date written YYYY-MM-DD, as midnight UTC; nullopt when the text is not one or the
// date lies outside what a TimePoint can hold.
std::optional<TimePoint> ParseDateOfBirth(std::string_view text);

}  // namespace quillora::core
