// GET and POST /admin/settings/sms: the SMS provider and its account.
#include <string>
#include <string_view>

#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the SMS provider together with its Twilio account. Unlike the other settings
// forms, this one is read from the stored settings by a call that can fail. The auth token moves
// in one direction, from the submitted form to SaveSMSSettings, and PageData leaves it out for a
// fresh page and a refused one alike.
constexpr std::string_view kPage = "/admin_settings_sms.html";
constexpr std::string_view kPath = "/admin/settings/sms";

// The auth token is write-only: the form never carries it back.
render::Data PageData(const core::SMSSettingsForm& form, bool saved, const std::string& error) {
  // The account fields form a nested record, so the template reaches them through TwilioConfig and
  // not directly under settings.
  render::Data twilio{render::Data::type::object};
  twilio.set("AccountSID", form.TwilioAccountSID);
  twilio.set("From", form.TwilioFrom);
  render::Data settings{render::Data::type::object};
  settings.set("SMSProvider", form.SMSProvider);
  // The comparison is exact and case-sensitive: "twilio" gives true, "Twilio" or an empty provider
  // gives false.
  settings.set("IsTwilio", render::Data{form.SMSProvider == "twilio"});
  settings.set("TwilioConfig", twilio);
  return admin::SettingsPageData(settings, saved, error);
}

}  // namespace

Status Server::handleAdminSettingsSMSGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Comes before takeNotice, so that if the form cannot be read the request ends with the notice
  // not yet taken.
  QUILLORA_TRY(const core::SMSSettingsForm form, core::SMSSettingsFormOf(*settings));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage, PageData(form, saved, ""));
}

Status Server::handleAdminSettingsSMSPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  const FormReader reader(req);
  // The Twilio fields are read whatever provider was chosen; the handler does not clear them for
  // another provider.
  core::SMSSettingsForm form{
      .SMSProvider = reader.Text("provider"),
      .TwilioAccountSID = reader.Text("twilioAccountSID"),
      .TwilioAuthToken = reader.Text("twilioAuthToken"),
      .TwilioFrom = reader.Text("twilioFrom"),
  };
  if (auto saved = service->SaveSMSSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  return redirectWithNotice(req, res, kPath);
}

}  // namespace quillora::server
