// GET and POST /account/profile: the signed-in user's profile claims.
#include <optional>
#include <string>
#include <string_view>

#include "core/account/profile_validator.hpp"
#include "core/reference/locales.hpp"
#include "core/reference/time_zones.hpp"
#include "data/database.hpp"
#include "security/sanitizer.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kProfilePage = "/account_profile.html";
// Separates the country name from the zone name in the zoneInfo option values.
constexpr std::string_view kZoneInfoSeparator = "___";

// The free-text fields: form field, template key, form value and stored value. The name fields
// are sanitized when stored; the validator admits only an http(s) address or a bare host name
// with an optional path as the website, which is stored as typed.
struct TextField {
  std::string_view field;
  const char* key;
  std::string core::ValidateProfileInput::*form;
  std::string data::User::*stored;
  bool sanitized;
};
using Form = core::ValidateProfileInput;
constexpr TextField kTextFields[] = {
    {"username", "Username", &Form::Username, &data::User::Username, true},
    {"givenName", "GivenName", &Form::GivenName, &data::User::GivenName, true},
    {"middleName", "MiddleName", &Form::MiddleName, &data::User::MiddleName, true},
    {"familyName", "FamilyName", &Form::FamilyName, &data::User::FamilyName, true},
    {"nickname", "Nickname", &Form::Nickname, &data::User::Nickname, true},
    {"website", "Website", &Form::Website, &data::User::Website, false},
};

Form FormOf(const data::User& user) {
  Form form;
  for (const TextField& f : kTextFields) {
    form.*f.form = user.*f.stored;
  }
  form.Gender = core::GenderCodeOf(user.Gender);
  form.DateOfBirth = user.GetDateOfBirthFormatted();
  form.ZoneInfoCountryName = user.ZoneInfoCountryName;
  form.ZoneInfo = user.ZoneInfo;
  form.Locale = user.Locale;
  form.Subject = user.Subject;
  return form;
}

// The posted form; a zoneInfo value that is not "<country>___<zone>" is an error.
Result<Form> ReadForm(const http::Request& req, const data::User& user) {
  const FormReader reader(req);
  Form form;
  if (const std::string zoneInfo = reader.Text("zoneInfo"); !zoneInfo.empty()) {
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
  form.Subject = user.Subject;
  return form;
}

void StoreForm(const Form& form, const security::InputSanitizer& sanitizer, data::User& user) {
  for (const TextField& f : kTextFields) {
    user.*f.stored = f.sanitized ? sanitizer.Sanitize(form.*f.form) : form.*f.form;
  }
  user.Gender = core::GenderFromCode(form.Gender);
  user.BirthDate =
      form.DateOfBirth.empty() ? std::nullopt : core::ParseDateOfBirth(form.DateOfBirth);
  user.ZoneInfoCountryName = form.ZoneInfoCountryName;
  user.ZoneInfo = form.ZoneInfo;
  user.Locale = form.Locale;
}

render::Data TimeZoneRows(const std::string& countryName, const std::string& zone) {
  render::Data rows{render::Data::type::list};
  for (const core::Zone& z : core::GetTimeZones()) {
    render::Data row{render::Data::type::object};
    row.set("CountryName", z.CountryName);
    row.set("Zone", z.Zone);
    row.set("Comments", TextOrFalse(z.Comments));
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

// The page shows the stored values, or the values of a refused post as typed.
render::Data PageData(const Form& form, bool savedSuccessfully, const std::string& error) {
  render::Data user{render::Data::type::object};
  for (const TextField& f : kTextFields) {
    user.set(f.key, form.*f.form);
  }
  user.set("DateOfBirth", form.DateOfBirth);
  const std::optional<int> gender = core::ParseGenderCode(form.Gender);
  user.set("GenderFemale", render::Data{gender == 0});
  user.set("GenderMale", render::Data{gender == 1});
  user.set("GenderOther", render::Data{gender == 2});

  render::Data data;
  data.set("user", user);
  data.set("timezones", TimeZoneRows(form.ZoneInfoCountryName, form.ZoneInfo));
  data.set("locales", LocaleRows(form.Locale));
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleAccountProfileGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kProfilePage, PageData(FormOf(user), saved, ""));
}

Status Server::handleAccountProfilePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!profileValidator_ || !inputSanitizer_) {
    return Fail("unable to save the profile: no profile validator");
  }
  QUILLORA_TRY(const Form form, ReadForm(req, user));
  if (auto valid = profileValidator_->ValidateProfile(form); !valid) {
    return showFormAgain(res, req, kMenuLayout, kProfilePage, valid.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  StoreForm(form, *inputSanitizer_, user);
  return account::SaveUserAndReturn(*this, *options_.database, req, res, user,
                                    "updated_user_profile", account::kProfilePath);
}

}  // namespace quillora::server
