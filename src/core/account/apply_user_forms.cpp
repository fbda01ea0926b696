/*
 * Copies form fields into a user record in memory, passing many of them through the sanitizer.
 * Neither function checks the form against the validators' rules or saves the record, so the
 * caller validates first and stores the user afterwards. Fields of the record that a form does not
 * carry keep their values.
 */
#include "core/account/apply_user_forms.hpp"

#include <optional>

#include "security/sanitizer.hpp"

namespace quillora::core {

void ApplyProfileForm(const ValidateProfileInput& form, const security::InputSanitizer& sanitizer,
                      data::User& user) {
  user.Username = sanitizer.Sanitize(form.Username);
  user.GivenName = sanitizer.Sanitize(form.GivenName);
  user.MiddleName = sanitizer.Sanitize(form.MiddleName);
  user.FamilyName = sanitizer.Sanitize(form.FamilyName);
  user.Nickname = sanitizer.Sanitize(form.Nickname);
  user.Website = form.Website;
  user.Gender = GenderFromCode(form.Gender);
  // An empty date clears a birth date set earlier instead of leaving it in place.
  user.BirthDate = form.DateOfBirth.empty() ? std::nullopt : ParseDateOfBirth(form.DateOfBirth);
  user.ZoneInfoCountryName = form.ZoneInfoCountryName;
  user.ZoneInfo = form.ZoneInfo;
  user.Locale = form.Locale;
}

void ApplyAddressForm(const ValidateAddressInput& form, const security::InputSanitizer& sanitizer,
                      data::User& user) {
  user.AddressLine1 = sanitizer.Sanitize(form.AddressLine1);
  user.AddressLine2 = sanitizer.Sanitize(form.AddressLine2);
  user.AddressLocality = sanitizer.Sanitize(form.AddressLocality);
  user.AddressRegion = sanitizer.Sanitize(form.AddressRegion);
  user.AddressPostalCode = sanitizer.Sanitize(form.AddressPostalCode);
  user.AddressCountry = sanitizer.Sanitize(form.AddressCountry);
}

}  // namespace quillora::core
