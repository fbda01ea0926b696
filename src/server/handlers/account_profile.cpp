// GET and POST /account/profile and /account/address: the signed-in user's profile claims and
// postal address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/account/address_validator.hpp"
#include "core/account/profile_validator.hpp"
#include "core/auth/scopes.hpp"
#include "core/reference/countries.hpp"
#include "core/reference/locales.hpp"
#include "core/reference/time_zones.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/sanitizer.hpp"
#include "server/guards.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kProfilePage = "/account_profile.html";
constexpr std::string_view kAddressPage = "/account_address.html";
// The one-shot notice a successful post leaves for the next display of the page.
constexpr const char* kSessionKeySavedSuccessfully = "savedSuccessfully";
// Separates the country name from the zone name in the zoneInfo option values.
constexpr std::string_view kZoneInfoSeparator = "___";

// Empty text becomes false, so a template can test the value directly: "" gives false, while
// "invalid date" stays text.
render::Data Text(const std::string& text) {
  return text.empty() ? render::Data{false} : render::Data{text};
}

// What the profile form shows: the stored values, or the values of a refused post as typed.
render::Data ProfileUserData(const core::ValidateProfileInput& form) {
  // Typed and stored values arrive in the same form type, so the page needs no separate case for a
  // refusal.
  render::Data user{render::Data::type::object};
  user.set("Username", form.Username);
  user.set("GivenName", form.GivenName);
  user.set("MiddleName", form.MiddleName);
  user.set("FamilyName", form.FamilyName);
  user.set("Nickname", form.Nickname);
  user.set("Website", form.Website);
  user.set("DateOfBirth", form.DateOfBirth);
  // The result is empty when the code cannot be parsed. An empty optional is unequal to 0, 1 and
  // 2, so then no option is marked. A parsed 1 marks GenderMale alone.
  const std::optional<int> gender = core::ParseGenderCode(form.Gender);
  user.set("GenderFemale", render::Data{gender == 0});
  user.set("GenderMale", render::Data{gender == 1});
  user.set("GenderOther", render::Data{gender == 2});
  return user;
}

// Turns a stored user into the form type that a post fills. Gender becomes its code and the birth
// date becomes text; the post handler converts both back before saving.
core::ValidateProfileInput ProfileOf(const data::User& user) {
  core::ValidateProfileInput form;
  form.Username = user.Username;
  form.GivenName = user.GivenName;
  form.MiddleName = user.MiddleName;
  form.FamilyName = user.FamilyName;
  form.Nickname = user.Nickname;
  form.Website = user.Website;
  form.Gender = core::GenderCodeOf(user.Gender);
  form.DateOfBirth = user.GetDateOfBirthFormatted();
  form.ZoneInfoCountryName = user.ZoneInfoCountryName;
  form.ZoneInfo = user.ZoneInfo;
  form.Locale = user.Locale;
  // The subject is not a field on the page. It is carried because the validator takes the whole
  // form, including whose profile it is.
  form.Subject = user.Subject;
  return form;
}

// Makes one row per known zone and marks the current one. If neither the country nor the zone was
// stored, no named zone matches.
render::Data TimeZoneRows(const std::string& countryName, const std::string& zone) {
  render::Data rows{render::Data::type::list};
  for (const core::Zone& z : core::GetTimeZones()) {
    render::Data row{render::Data::type::object};
    row.set("CountryName", z.CountryName);
    row.set("Zone", z.Zone);
    row.set("Comments", Text(z.Comments));
    // Country and zone must both match. A zone listed under two countries is therefore marked only
    // under the one that was chosen, and a single option is selected.
    row.set("Selected", render::Data{z.Zone == zone && z.CountryName == countryName});
    rows.push_back(row);
  }
  return rows;
}

// Works like the zone list, but the id alone decides. An id that is not in the list leaves every
// row unmarked.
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

// Gathers the field values and both lists. The lists are built from the form, so a refused post
// keeps the zone and locale just chosen.
render::Data ProfilePageData(const core::ValidateProfileInput& form, bool savedSuccessfully,
                             const std::string& error) {
  render::Data data;
  data.set("user", ProfileUserData(form));
  data.set("timezones", TimeZoneRows(form.ZoneInfoCountryName, form.ZoneInfo));
  data.set("locales", LocaleRows(form.Locale));
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", Text(error));
  return data;
}

// The values are matched to the members by position. They are all text, so a changed order here or
// in ValidateAddressInput would still compile and put, say, the region into the postal code.
core::ValidateAddressInput AddressOf(const data::User& user) {
  return {user.AddressLine1,  user.AddressLine2,      user.AddressLocality,
          user.AddressRegion, user.AddressPostalCode, user.AddressCountry};
}

render::Data AddressPageData(const core::ValidateAddressInput& form, bool savedSuccessfully,
                             const std::string& error) {
  render::Data address{render::Data::type::object};
  address.set("AddressLine1", form.AddressLine1);
  address.set("AddressLine2", form.AddressLine2);
  address.set("AddressLocality", form.AddressLocality);
  address.set("AddressRegion", form.AddressRegion);
  address.set("AddressPostalCode", form.AddressPostalCode);
  address.set("AddressCountry", form.AddressCountry);

  // A country stored by name or alpha-2 code (the rules accept both) still shows as chosen.
  const core::Country* chosen = core::FindCountry(form.AddressCountry);
  render::Data countries{render::Data::type::list};
  // The loop must bind by reference. Selection compares addresses below, and a copy of the country
  // would never have the address that FindCountry returned.
  for (const core::Country& c : core::GetCountries()) {
    render::Data row{render::Data::type::object};
    row.set("Alpha3", std::string(c.Alpha3));
    row.set("Flag", std::string(c.Flag));
    row.set("Name", std::string(c.Name));
    // True for the very entry that FindCountry returned, which relies on both functions using one
    // table. With an unknown or empty country the pointer is null and no row is marked.
    row.set("Selected", render::Data{chosen == &c});
    countries.push_back(row);
  }

  render::Data data;
  data.set("address", address);
  data.set("countries", countries);
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", Text(error));
  return data;
}

// The trimmed text is copied into a new string within the same expression, so the result does not
// depend on how long the text from Get lives.
std::string Trimmed(const http::Request& req, std::string_view field) {
  return std::string(core::TrimSpace(req.form.Get(field)));
}

}  // namespace

// Three things count as failure: no database, a query that fails, and a subject without a user. On
// success the caller gets its own user object, which it may change before saving.
Result<data::User> Server::loadLoggedInUser(const http::Request& req) {
  if (!options_.database) {
    return Fail("unable to load the signed-in user: the server has no repository");
  }
  const std::string subject = getLoggedInSubject(req);
  auto user = options_.database->GetUserBySubject(subject);
  if (!user) {
    return Fail(user.error());
  }
  // The query worked, but the inner value is empty because no row matched. This is reported apart
  // from a database error.
  if (!*user) {
    return Fail("unable to load the signed-in user: no user has the subject '" + subject + "'");
  }
  // The first star opens the result and the second the value found. Moving avoids copying the many
  // text fields, and the local is not used again.
  return std::move(**user);
}

// Tells whether the last post left a notice and uses it up. It needs the response as well as the
// request, because the session is saved again.
Result<bool> Server::consumeSavedSuccessfully(http::Request& req, http::Response& res) {
  if (!sessionStore_) {
    return Fail("unable to read the saved notice: the server has no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  // The answer is kept as a bool before saving, since the flash is consumed by the read.
  const bool saved = !loaded.session.Flashes(kSessionKeySavedSuccessfully).empty();
  // Without this save the removal would be lost and the notice would appear again on the next
  // visit.
  if (auto stored = sessionStore_->Save(req, res, loaded.session); !stored) {
    return Fail(stored.error());
  }
  return saved;
}

// The counterpart of consumeSavedSuccessfully. Call it before the redirect is sent, so that the
// page the browser loads next finds the flash in the session.
Status Server::addSavedSuccessfully(http::Request& req, http::Response& res) {
  if (!sessionStore_) {
    return Fail("unable to keep the saved notice: the server has no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  // Only the presence of this key matters, as the reader merely tests whether the list of flashes
  // is empty.
  loaded.session.AddFlash(kSessionKeySavedSuccessfully);
  return sessionStore_->Save(req, res, loaded.session);
}

namespace {

// A refused form shows the page again with the values as entered; any other failure is the
// error page.
void ShowRefusal(Server& server, http::Request& req, http::Response& res, std::string_view page,
                 const Error& err, const std::function<render::Data(const std::string&)>& data) {
  // Only a validation error has a text meant for the user. Anything else, such as a failed query,
  // must not appear inside the form.
  const auto& refusal = err.AsValidation();
  if (!refusal) {
    server.internalServerError(res, req, err);
    return;
  }
  // The data is built here, after the kind of error is known, from the description alone. If
  // rendering fails too, the error page is the last resort.
  if (auto rendered =
          server.renderTemplate(res, req, kMenuLayout, page, data(refusal->description));
      !rendered) {
    server.internalServerError(res, req, rendered.error());
  }
}

// Stores the user, leaves the saved notice, writes the audit event and sends the browser back to
// the page.
void SaveAndReturn(Server& server, data::Database& db, http::Request& req, http::Response& res,
                   data::User& user, std::string_view auditEvent, std::string_view path) {
  // Storing comes first: if it fails, no notice is left and no audit event claims an update that
  // did not happen.
  if (auto stored = db.SaveUser(user); !stored) {
    server.internalServerError(res, req, stored.error());
    return;
  }
  if (auto noted = server.addSavedSuccessfully(req, res); !noted) {
    server.internalServerError(res, req, noted.error());
    return;
  }
  // Reached after both the user and the notice are saved. The event records whose data changed and
  // who changed it. The cast gives the log field a fixed integer type whatever the type of Id.
  log::LogAudit(std::string(auditEvent), {{"userId", static_cast<std::int64_t>(user.Id)},
                                          {"loggedInUser", getLoggedInSubject(req)}});
  // The path starts with a slash and follows the base URL. A 302 after a post makes browsers load
  // the page with GET, so a reload does not send the form again.
  res.Redirect(config::GetBaseUrl() + std::string(path), 302);
}

}  // namespace

// The common course of the two GET handlers. They differ in the template and in the callback,
// which turns the user and the saved flag into page data.
void Server::showAccountPage(http::Request& req, http::Response& res, std::string_view page,
                             const std::function<render::Data(const data::User&, bool)>& data) {
  auto user = loadLoggedInUser(req);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  // Taken only once the user is loaded, so a failure to load leaves the notice for the next visit.
  // It must precede rendering, as the page displays the flag.
  auto saved = consumeSavedSuccessfully(req, res);
  if (!saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  if (auto rendered = renderTemplate(res, req, kMenuLayout, page, data(*user, *saved)); !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

// The lambda captures nothing, since the user and the flag come in as arguments. The empty text
// stands for no error.
void Server::handleAccountProfileGet(http::Request& req, http::Response& res) {
  showAccountPage(req, res, kProfilePage, [](const data::User& user, bool saved) {
    return ProfilePageData(ProfileOf(user), saved, "");
  });
}

// The steps run in a fixed order: load the user, read the form, validate, copy the values into the
// user, save. The user stays unchanged until the form has been accepted.
void Server::handleAccountProfilePost(http::Request& req, http::Response& res) {
  auto user = loadLoggedInUser(req);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  // Both helpers are tested before any input is read, since the sanitizer is dereferenced further
  // down without another test.
  if (!profileValidator_ || !inputSanitizer_) {
    internalServerError(res, req, Error("unable to save the profile: no profile validator"));
    return;
  }

  core::ValidateProfileInput form;
  // The option value joins country and zone. In "Switzerland___Europe/Zurich" the separator is at
  // 11, so the country is the first 11 characters and the zone starts at 11 + 3 = 14. An empty
  // value leaves both empty, which clears the stored zone on saving.
  if (const std::string zoneInfo = req.form.Get("zoneInfo"); !zoneInfo.empty()) {
    const auto at = zoneInfo.find(kZoneInfoSeparator);
    // Exactly one separator is accepted. In "A___B___C" the first is at 1, the search resumes at 4
    // and finds another at 5, so the value is rejected.
    if (at == std::string::npos ||
        zoneInfo.find(kZoneInfoSeparator, at + kZoneInfoSeparator.size()) != std::string::npos) {
      // The value comes from a list on the page and not from typing, so a malformed one gets the
      // error page and not a message in the form.
      internalServerError(res, req, Error("invalid zoneInfo"));
      return;
    }
    form.ZoneInfoCountryName = zoneInfo.substr(0, at);
    form.ZoneInfo = zoneInfo.substr(at + kZoneInfoSeparator.size());
  }
  form.Username = Trimmed(req, "username");
  form.GivenName = Trimmed(req, "givenName");
  form.MiddleName = Trimmed(req, "middleName");
  form.FamilyName = Trimmed(req, "familyName");
  form.Nickname = Trimmed(req, "nickname");
  form.Website = Trimmed(req, "website");
  // Gender and locale are choices from the page and are taken exactly as sent, without trimming.
  form.Gender = req.form.Get("gender");
  form.DateOfBirth = Trimmed(req, "dateOfBirth");
  form.Locale = req.form.Get("locale");
  // The subject is that of the loaded user and never a posted value, so a request cannot name
  // someone else's profile.
  form.Subject = user->Subject;

  // On refusal the lambda rebuilds the page from the form, and the loaded user is dropped unsaved.
  if (auto valid = profileValidator_->ValidateProfile(form); !valid) {
    ShowRefusal(*this, req, res, kProfilePage, valid.error(),
                [&](const std::string& error) { return ProfilePageData(form, false, error); });
    return;
  }

  // Cleaning comes after validation. The rules judge the text as typed, and a refused form shows
  // that same text, while the stored user gets the sanitized version.
  const security::InputSanitizer& sanitizer = *inputSanitizer_;
  user->Username = sanitizer.Sanitize(form.Username);
  user->GivenName = sanitizer.Sanitize(form.GivenName);
  user->MiddleName = sanitizer.Sanitize(form.MiddleName);
  user->FamilyName = sanitizer.Sanitize(form.FamilyName);
  user->Nickname = sanitizer.Sanitize(form.Nickname);
  // The validator admits only an http(s) address or a bare host name with an optional path.
  user->Website = form.Website;
  // Reverses the GenderCodeOf conversion made for display, so the code stays a matter of the form
  // and the user keeps the typed value.
  user->Gender = core::GenderFromCode(form.Gender);
  // An empty field clears the stored date. Otherwise the text is parsed again, because the
  // validator reports only whether it is acceptable and does not return the date.
  user->BirthDate =
      form.DateOfBirth.empty() ? std::nullopt : core::ParseDateOfBirth(form.DateOfBirth);
  user->ZoneInfoCountryName = form.ZoneInfoCountryName;
  user->ZoneInfo = form.ZoneInfo;
  user->Locale = form.Locale;
  // The path matches the page just posted, so the browser returns there and the GET shows the
  // notice.
  SaveAndReturn(*this, *options_.database, req, res, *user, "updated_user_profile",
                "/account/profile");
}

// Differs from the profile page only in the template and the data builder. The flow, including the
// notice, is in showAccountPage.
void Server::handleAccountAddressGet(http::Request& req, http::Response& res) {
  showAccountPage(req, res, kAddressPage, [](const data::User& user, bool saved) {
    return AddressPageData(AddressOf(user), saved, "");
  });
}

// Follows the same order as the profile post: nothing is written to the user before the address
// has passed validation.
void Server::handleAccountAddressPost(http::Request& req, http::Response& res) {
  auto user = loadLoggedInUser(req);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  if (!addressValidator_ || !inputSanitizer_) {
    internalServerError(res, req, Error("unable to save the address: no address validator"));
    return;
  }

  // Starts empty and not from the stored address, so a line the user cleared is saved as empty and
  // does not keep its old value.
  core::ValidateAddressInput form;
  form.AddressLine1 = Trimmed(req, "addressLine1");
  form.AddressLine2 = Trimmed(req, "addressLine2");
  form.AddressLocality = Trimmed(req, "addressLocality");
  form.AddressRegion = Trimmed(req, "addressRegion");
  form.AddressPostalCode = Trimmed(req, "addressPostalCode");
  // The text is kept as sent. On a refusal AddressPageData looks it up again to mark the right row
  // of the list.
  form.AddressCountry = Trimmed(req, "addressCountry");

  // The form is passed back untouched by the sanitizer, so the user corrects the very text that
  // was refused.
  if (auto valid = addressValidator_->ValidateAddress(form); !valid) {
    ShowRefusal(*this, req, res, kAddressPage, valid.error(),
                [&](const std::string& error) { return AddressPageData(form, false, error); });
    return;
  }

  // Each line of the address is free text, so the fields are sanitized one by one on their way
  // into the user.
  const security::InputSanitizer& sanitizer = *inputSanitizer_;
  user->AddressLine1 = sanitizer.Sanitize(form.AddressLine1);
  user->AddressLine2 = sanitizer.Sanitize(form.AddressLine2);
  user->AddressLocality = sanitizer.Sanitize(form.AddressLocality);
  user->AddressRegion = sanitizer.Sanitize(form.AddressRegion);
  user->AddressPostalCode = sanitizer.Sanitize(form.AddressPostalCode);
  user->AddressCountry = sanitizer.Sanitize(form.AddressCountry);
  // Stores the whole user, not just the address, so the other fields are written back as they were
  // loaded at the start of this request.
  SaveAndReturn(*this, *options_.database, req, res, *user, "updated_user_address",
                "/account/address");
}

}  // namespace quillora::server
