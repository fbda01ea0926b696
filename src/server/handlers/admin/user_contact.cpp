// A user's Email and Phone tabs. No verification message is sent from here: the administrator
// sets the verified flags.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/phone_validator.hpp"
#include "core/admin/user_admin_service.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/user_page.hpp"
#include "server/handlers/forms/user_forms.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves a user's e-mail address and phone number, with their verified flags, on two
// tabs. Each handler loads the user from the userId path parameter; EmailFormData or PhoneFormData
// makes the tab's own fields, and TabData adds the user frame, the notice and the error. The list
// position read from the request goes into the page and into the redirect after a save, so it is
// not lost on the way. Updates go through userAdmin_ with the logged-in user.
constexpr std::string_view kEmailPage = "/admin_users_email.html";
constexpr std::string_view kPhonePage = "/admin_users_phone.html";

// The frame of the user's tab beside the form's own keys, the notice and the refusal.
render::Data TabData(render::Data form, const data::User& user, const admin::ListPosition& at,
                     bool saved, const std::string& error) {
  // Kept in a named variable because items() refers to the json it is called on; before C++23,
  // looping over a temporary's items() would read a destroyed object. Form and frame share one
  // flat set of keys, so a new form field must not reuse a frame name.
  const nlohmann::json frame = admin::UserPageJson(user, at);
  for (const auto& [key, value] : frame.items()) {
    form.set(key, render::ToData(value));
  }
  form.set("savedSuccessfully", render::Data{saved});
  form.set("error", TextOrFalse(error));
  return form;
}

render::Data EmailFormData(const std::string& email, bool verified) {
  render::Data form;
  form.set("email", email);
  form.set("emailVerified", render::Data{verified});
  return form;
}

// The country goes in twice, as a plain value and as the argument that builds the country list.
render::Data PhoneFormData(const core::ValidatePhoneInput& form) {
  render::Data data;
  data.set("phoneNumberCountry", form.PhoneNumberCountry);
  data.set("phoneNumber", form.PhoneNumber);
  data.set("phoneNumberVerified", render::Data{form.PhoneNumberVerified});
  data.set("phoneCountries", forms::PhoneCountriesData(form.PhoneNumberCountry));
  return data;
}

}  // namespace

Status Server::handleAdminUserEmailGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kEmailPage,
                        TabData(EmailFormData(user.Email, user.EmailVerified), user,
                                admin::ListPosition::Of(req), saved, ""));
}

Status Server::handleAdminUserEmailPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const FormReader reader(req);
  // Addresses are stored trimmed and in lower case.
  std::string email = reader.Trimmed("email");
  std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  const bool verified = reader.Checkbox("emailVerified");
  // A copy of the record as loaded, taken before the non-const user is handed to UpdateEmail. A
  // refused page is framed with this copy and not with a user the update may have altered.
  const data::User shown = user;
  if (auto saved = userAdmin_->UpdateEmail(user, email, verified, admin::LoggedInUser(req));
      !saved) {
    // The address shown again is the trimmed, lower-case one, not the raw input.
    return showFormAgain(res, req, kMenuLayout, kEmailPage, saved.error(),
                         [&](const std::string& error) {
                           return TabData(EmailFormData(email, verified), shown, at, false, error);
                         });
  }
  return redirectWithNotice(req, res, admin::UserTabPath(user, "email", at));
}

Status Server::handleAdminUserPhoneGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // PhoneFormOf turns the stored number into the same input type the POST handler fills, so
  // PhoneFormData serves both.
  return renderTemplate(
      res, req, kMenuLayout, kPhonePage,
      TabData(PhoneFormData(core::PhoneFormOf(user.PhoneNumber, user.PhoneNumberVerified)), user,
              admin::ListPosition::Of(req), saved, ""));
}

Status Server::handleAdminUserPhonePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const FormReader reader(req);
  // The number is trimmed but the country is taken as sent, since it comes from a list of choices.
  core::ValidatePhoneInput form;
  form.PhoneNumberCountry = reader.Text("phoneCountry");
  form.PhoneNumber = reader.Trimmed("phoneNumber");
  form.PhoneNumberVerified = reader.Checkbox("phoneNumberVerified");
  // As on the e-mail tab, the frame of a refused page comes from the record as it was before the
  // update, while the fields come from the submitted form.
  const data::User shown = user;
  if (auto saved = userAdmin_->UpdatePhone(user, form, admin::LoggedInUser(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPhonePage, saved.error(),
                         [&](const std::string& error) {
                           return TabData(PhoneFormData(form), shown, at, false, error);
                         });
  }
  // Returns to the phone tab of the same user and carries the list position along in the path.
  return redirectWithNotice(req, res, admin::UserTabPath(user, "phone", at));
}

}  // namespace quillora::server
