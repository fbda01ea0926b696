// GET and POST /admin/settings/general: application name, issuer, password policy and
// self-registration.
#include <string>
#include <string_view>

#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the general settings through one form type, core::GeneralSettingsForm. The GET
// handler fills it from the stored settings and the POST handler from the submitted fields, and
// PageData turns either into template data. A successful save redirects to the same path with a
// notice that the next GET picks up through takeNotice.
constexpr std::string_view kPage = "/admin_settings_general.html";
constexpr std::string_view kPath = "/admin/settings/general";

render::Data PageData(const core::GeneralSettingsForm& form, bool saved, const std::string& error) {
  render::Data settings{render::Data::type::object};
  settings.set("AppName", form.AppName);
  settings.set("Issuer", form.Issuer);
  settings.set("PasswordPolicy", form.PasswordPolicy);
  settings.set("SelfRegistrationEnabled", render::Data{form.SelfRegistrationEnabled});
  settings.set("SelfRegistrationRequiresEmailVerification",
               render::Data{form.SelfRegistrationRequiresEmailVerification});
  // One boolean per policy lets the template mark the chosen option: "medium" sets Policy_medium
  // to true and the other three to false. A policy added elsewhere needs an entry here too, or no
  // flag will be true for it.
  for (const char* policy : {"none", "low", "medium", "high"}) {
    settings.set(std::string("Policy_") + policy, render::Data{form.PasswordPolicy == policy});
  }
  return admin::SettingsPageData(settings, saved, error);
}

}  // namespace

Status Server::handleAdminSettingsGeneralGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Taken before rendering, because the flag is part of the page data.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage,
                        PageData(core::GeneralSettingsFormOf(*settings), saved, ""));
}

Status Server::handleAdminSettingsGeneralPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  const FormReader reader(req);
  // The two self-registration boxes are read independently, so "requires verification" can arrive
  // ticked while self-registration is off; the pair is passed on as it stands.
  core::GeneralSettingsForm form{
      .AppName = reader.Text("appName"),
      .Issuer = reader.Text("issuer"),
      .PasswordPolicy = reader.Text("passwordPolicy"),
      .SelfRegistrationEnabled = reader.Checkbox("selfRegistrationEnabled"),
      .SelfRegistrationRequiresEmailVerification =
          reader.Checkbox("selfRegistrationRequiresEmailVerification"),
  };
  // The stored settings and the submitted form go in separately; on refusal the page is built from
  // the form, so the typed values are not replaced by stored ones.
  if (auto saved = service->SaveGeneralSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  return redirectWithNotice(req, res, kPath);
}

}  // namespace quillora::server
