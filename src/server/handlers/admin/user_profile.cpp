// A user's Profile, Address and Authentication tabs.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

constexpr std::string_view kProfilePage = "/admin_users_profile.html";
constexpr std::string_view kAddressPage = "/admin_users_address.html";
constexpr std::string_view kAuthenticationPage = "/admin_users_authentication.html";

// The frame of the user's tab (under "frame", beside the form's own keys), the notice and the
// refusal.
render::Data TabData(render::Data form, const data::User& user, const admin::ListPosition& at,
                     bool saved, const std::string& error) {
  // The frame stays in a named variable because items() refers to it: called on a temporary, the
  // loop would walk a destroyed object. Its keys "target", "page", "query" and "listQuery" are set
  // at the top level of the data, so a form's own fields must not use those names.
  const nlohmann::json frame = admin::UserPageJson(user, at);
  for (const auto& [key, value] : frame.items()) {
    form.set(key, render::ToData(value));
  }
  form.set("savedSuccessfully", render::Data{saved});
  form.set("error", TextOrFalse(error));
  return form;
}

}  // namespace

// The user is looked up before the notice is taken, so a failed lookup returns early and leaves
// the notice for a later page.
Status Server::handleAdminUserProfileGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kProfilePage,
                        TabData(forms::ProfileFormData(forms::ProfileFormOf(user)), user,
                                admin::ListPosition::Of(req), saved, ""));
}

// A valid form is saved and answered with a redirect, so that reloading the page afterwards
// repeats the GET and not the save. A form that UpdateProfile refuses is drawn again with the
// submitted values.
Status Server::handleAdminUserProfilePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  QUILLORA_TRY(const core::ValidateProfileInput form, forms::ReadProfileForm(req, user));
  // UpdateProfile receives the user as a mutable object and may change it before refusing. The
  // copy keeps the frame of the redrawn page on the values as they were loaded.
  const data::User shown = user;
  if (auto saved = userAdmin_->UpdateProfile(user, form, admin::LoggedInUser(req)); !saved) {
    // The lambda captures the handler's locals by reference, so it has to run before this handler
    // returns.
    return showFormAgain(res, req, kMenuLayout, kProfilePage, saved.error(),
                         [&](const std::string& error) {
                           return TabData(forms::ProfileFormData(form), shown, at, false, error);
                         });
  }
  return redirectWithNotice(req, res, admin::UserTabPath(user, "profile", at));
}

Status Server::handleAdminUserAddressGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kAddressPage,
                        TabData(forms::AddressFormData(forms::AddressFormOf(user)), user,
                                admin::ListPosition::Of(req), saved, ""));
}

// Follows the profile save, except that reading the address form has no failure of its own: it is
// UpdateAddress that refuses the input.
Status Server::handleAdminUserAddressPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const core::ValidateAddressInput form = forms::ReadAddressForm(req);
  const data::User shown = user;
  if (auto saved = userAdmin_->UpdateAddress(user, form, admin::LoggedInUser(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kAddressPage, saved.error(),
                         [&](const std::string& error) {
                           return TabData(forms::AddressFormData(form), shown, at, false, error);
                         });
  }
  return redirectWithNotice(req, res, admin::UserTabPath(user, "address", at));
}

Status Server::handleAdminUserAuthenticationGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  render::Data form;
  // Both keys start from the stored setting here. They part in the refused save below, where one
  // holds the box as submitted and the other what is stored.
  form.set("otpEnabled", render::Data{user.OTPEnabled});
  form.set("userOtpEnabled", render::Data{user.OTPEnabled});
  return renderTemplate(res, req, kMenuLayout, kAuthenticationPage,
                        TabData(form, user, admin::ListPosition::Of(req), saved, ""));
}

Status Server::handleAdminUserAuthenticationPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  // The password policy comes from the request's settings, so these must be at hand before the
  // update.
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const FormReader reader(req);
  const bool otpEnabled = reader.Checkbox("otpEnabled");
  const data::User shown = user;
  if (auto saved = userAdmin_->UpdateAuthentication(user, settings->PasswordPolicy,
                                                    reader.Text("newPassword"), otpEnabled,
                                                    admin::LoggedInUser(req));
      !saved) {
    return showFormAgain(res, req, kMenuLayout, kAuthenticationPage, saved.error(),
                         [&](const std::string& error) {
                           // With OTPEnabled true and the box unticked, otpEnabled is false and
                           // userOtpEnabled true: the form repeats the choice while the page still
                           // knows the stored state. The new password is left out, so it has to be
                           // typed again.
                           render::Data form;
                           form.set("otpEnabled", render::Data{otpEnabled});
                           form.set("userOtpEnabled", render::Data{shown.OTPEnabled});
                           return TabData(form, shown, at, false, error);
                         });
  }
  return redirectWithNotice(req, res, admin::UserTabPath(user, "authentication", at));
}

}  // namespace quillora::server
