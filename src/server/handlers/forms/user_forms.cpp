/*
 * Moves profile and address values between three shapes: the stored user, the form input and the
 * template data. A stored user and a post are both turned into the same input struct first, and
 * one function per form renders that struct, so a refused post can be shown again with what was
 * typed. Tables of member pointers drive the plain text fields in all three directions; values
 * that need parsing, conversion or a list of choices are handled by hand beside them. Apart from
 * the shape of the zone value, nothing is validated here.
 */
#include "server/handlers/forms/user_forms.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/reference/countries.hpp"
#include "core/reference/locales.hpp"
#include "core/reference/time_zones.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"

namespace quillora::server::forms {
namespace {

// Separates the country name from the zone name in the zoneInfo option values.
constexpr std::string_view kZoneInfoSeparator = "___";

// The free-text fields: form field, template key, form value and stored value.
struct TextField {
  // The last two members are pointers to members, applied as form.*f.form and user.*f.stored, so
  // one loop can copy every row without naming its field.
  std::string_view field;
  const char* key;
  std::string core::ValidateProfileInput::*form;
  std::string data::User::*stored;
};
using Form = core::ValidateProfileInput;
// A row added here is read, copied from the user and rendered with no other change to this code;
// the key has to match the name the template uses.
constexpr TextField kTextFields[] = {
    {"username", "Username", &Form::Username, &data::User::Username},
    {"givenName", "GivenName", &Form::GivenName, &data::User::GivenName},
    {"middleName", "MiddleName", &Form::MiddleName, &data::User::MiddleName},
    {"familyName", "FamilyName", &Form::FamilyName, &data::User::FamilyName},
    {"nickname", "Nickname", &Form::Nickname, &data::User::Nickname},
    {"website", "Website", &Form::Website, &data::User::Website},
};

render::Data TimeZoneRows(const std::string& countryName, const std::string& zone) {
  render::Data rows{render::Data::type::list};
  for (const core::Zone& z : core::GetTimeZones()) {
    render::Data row{render::Data::type::object};
    row.set("CountryName", z.CountryName);
    row.set("Zone", z.Zone);
    row.set("Comments", TextOrFalse(z.Comments));
    // Both parts must match, so a zone listed under two countries is marked only in the row of the
    // chosen country. With no match no row is marked.
    row.set("Selected", render::Data{z.Zone == zone && z.CountryName == countryName});
    rows.push_back(row);
  }
  return rows;
}

render::Data LocaleRows(const std::string& locale) {
  render::Data rows{render::Data::type::list};
  for (const core::Locale& l : core::GetLocales()) {
    render::Data row{render::Data::type::object};
    row.set("Id", std::string(l.Id));
    row.set("Value", std::string(l.Value));
    row.set("Selected", render::Data{l.Id == locale});
    rows.push_back(row);
  }
  return rows;
}

// Every field of the form: form field, template key, form value and stored value. All are
// trimmed when read.
struct AddressField {
  std::string_view field;
  const char* key;
  std::string core::ValidateAddressInput::*form;
  std::string data::User::*stored;
};
using AddressForm = core::ValidateAddressInput;
constexpr AddressField kFields[] = {
    {"addressLine1", "AddressLine1", &AddressForm::AddressLine1, &data::User::AddressLine1},
    {"addressLine2", "AddressLine2", &AddressForm::AddressLine2, &data::User::AddressLine2},
    {"addressLocality", "AddressLocality", &AddressForm::AddressLocality,
     &data::User::AddressLocality},
    {"addressRegion", "AddressRegion", &AddressForm::AddressRegion, &data::User::AddressRegion},
    {"addressPostalCode", "AddressPostalCode", &AddressForm::AddressPostalCode,
     &data::User::AddressPostalCode},
    {"addressCountry", "AddressCountry", &AddressForm::AddressCountry, &data::User::AddressCountry},
};

}  // namespace

core::ValidateProfileInput ProfileFormOf(const data::User& user) {
  core::ValidateProfileInput form;
  for (const TextField& f : kTextFields) {
    form.*f.form = user.*f.stored;
  }
  // Gender and birth date are not plain text copies like the fields above, so they are converted
  // here to the text that the form carries.
  form.Gender = core::GenderCodeOf(user.Gender);
  form.DateOfBirth = user.GetDateOfBirthFormatted();
  form.ZoneInfoCountryName = user.ZoneInfoCountryName;
  form.ZoneInfo = user.ZoneInfo;
  form.Locale = user.Locale;
  form.Subject = user.Subject;
  return form;
}

// The posted form; a zoneInfo value that is not "<country>___<zone>" is an error.
Result<core::ValidateProfileInput> ReadProfileForm(const http::Request& req,
                                                   const data::User& user) {
  const FormReader reader(req);
  core::ValidateProfileInput form;
  // An empty value is allowed and leaves both zone fields empty.
  if (const std::string zoneInfo = reader.Text("zoneInfo"); !zoneInfo.empty()) {
    // For "Norway___Europe/Oslo" the separator is at 6, so the country is characters 0 to 5 and
    // the zone starts at 9. A second separator, as in "a___b___c", would make the split ambiguous
    // and is refused.
    const auto at = zoneInfo.find(kZoneInfoSeparator);
    if (at == std::string::npos ||
        zoneInfo.find(kZoneInfoSeparator, at + kZoneInfoSeparator.size()) != std::string::npos) {
      return Fail("invalid zoneInfo");
    }
    form.ZoneInfoCountryName = zoneInfo.substr(0, at);
    form.ZoneInfo = zoneInfo.substr(at + kZoneInfoSeparator.size());
  }
  for (const TextField& f : kTextFields) {
    form.*f.form = reader.Trimmed(f.field);
  }
  form.Gender = reader.Text("gender");
  form.DateOfBirth = reader.Trimmed("dateOfBirth");
  form.Locale = reader.Text("locale");
  // The subject comes from the stored user, not from the post, so a form field cannot name another
  // account.
  form.Subject = user.Subject;
  return form;
}

core::ValidateAddressInput AddressFormOf(const data::User& user) {
  core::ValidateAddressInput form;
  for (const AddressField& f : kFields) {
    form.*f.form = user.*f.stored;
  }
  return form;
}

core::ValidateAddressInput ReadAddressForm(const http::Request& req) {
  const FormReader reader(req);
  core::ValidateAddressInput form;
  for (const AddressField& f : kFields) {
    form.*f.form = reader.Trimmed(f.field);
  }
  return form;
}

render::Data ProfileFormData(const core::ValidateProfileInput& form) {
  render::Data user{render::Data::type::object};
  for (const TextField& f : kTextFields) {
    user.set(f.key, form.*f.form);
  }
  user.set("DateOfBirth", form.DateOfBirth);
  // A code that does not parse gives an empty optional, which equals no number, so all three flags
  // are false and no choice is marked.
  const std::optional<int> gender = core::ParseGenderCode(form.Gender);
  user.set("GenderFemale", render::Data{gender == 0});
  user.set("GenderMale", render::Data{gender == 1});
  user.set("GenderOther", render::Data{gender == 2});

  render::Data data;
  data.set("user", user);
  data.set("timezones", TimeZoneRows(form.ZoneInfoCountryName, form.ZoneInfo));
  data.set("locales", LocaleRows(form.Locale));
  return data;
}

render::Data AddressFormData(const core::ValidateAddressInput& form) {
  render::Data address{render::Data::type::object};
  for (const AddressField& f : kFields) {
    address.set(f.key, form.*f.form);
  }

  // A country stored by name or alpha-2 code (the rules accept both) still shows as chosen.
  const core::Country* chosen = core::FindCountry(form.AddressCountry);
  render::Data countries{render::Data::type::list};
  for (const core::Country& c : core::GetCountries()) {
    render::Data row{render::Data::type::object};
    row.set("Alpha3", std::string(c.Alpha3));
    row.set("Flag", std::string(c.Flag));
    row.set("Name", std::string(c.Name));
    // Compared by address, so FindCountry has to point into the same list that GetCountries
    // returns, and the loop has to bind by reference; a copy of the country would never match. A
    // null result marks nothing.
    row.set("Selected", render::Data{chosen == &c});
    countries.push_back(row);
  }
  render::Data data;
  data.set("address", address);
  data.set("countries", countries);
  return data;
}

render::Data PhoneCountriesData(const std::string& code) {
  bool chosen = false;
  render::Data countries{render::Data::type::list};
  for (const core::PhoneCountry& c : core::GetPhoneCountries()) {
    // Only the first match is marked: of two countries with the same code, the first sets chosen
    // and the second then fails the !chosen test. An unknown code marks no row.
    const bool selected = !chosen && c.Code == code;
    chosen = chosen || selected;
    render::Data row{render::Data::type::object};
    row.set("Code", c.Code);
    row.set("Name", c.Name);
    row.set("Selected", render::Data{selected});
    countries.push_back(row);
  }
  return countries;
}

}  // namespace quillora::server::forms
