// GET and POST /admin/settings/sessions: the idle timeout and maximum lifetime of user sessions.
#include <string>
#include <string_view>

#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the two time limits of user sessions. The values travel as text between page,
// form and service; nothing here parses them. GET builds the form from the stored settings, while
// POST builds it from the request and redirects back with a notice once SaveSessionSettings
// accepts it.
constexpr std::string_view kPage = "/admin_settings_sessions.html";
constexpr std::string_view kPath = "/admin/settings/sessions";

// Since both fields are text, a refused entry such as "2h" goes back to the page exactly as typed.
render::Data PageData(const core::SessionSettingsForm& form, bool saved, const std::string& error) {
  render::Data settings{render::Data::type::object};
  settings.set("UserSessionIdleTimeoutInSeconds", form.UserSessionIdleTimeoutInSeconds);
  settings.set("UserSessionMaxLifetimeInSeconds", form.UserSessionMaxLifetimeInSeconds);
  return admin::SettingsPageData(settings, saved, error);
}

}  // namespace

Status Server::handleAdminSettingsSessionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage,
                        PageData(core::SessionSettingsFormOf(*settings), saved, ""));
}

Status Server::handleAdminSettingsSessionsPost(http::Request& req, http::Response& res) {
  // The pointer is dereferenced below without a null check, so a successful RequestSettings has to
  // mean a non-null one.
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  const FormReader reader(req);
  core::SessionSettingsForm form{
      .UserSessionIdleTimeoutInSeconds = reader.Text("userSessionIdleTimeoutInSeconds"),
      .UserSessionMaxLifetimeInSeconds = reader.Text("userSessionMaxLifetimeInSeconds"),
  };
  // The handler compares neither limit with the other; a rule between them belongs in
  // SaveSessionSettings, whose error text then reaches this page.
  if (auto saved = service->SaveSessionSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  // Redirecting after the save means that reloading the page repeats the GET and not the form
  // submission.
  return redirectWithNotice(req, res, kPath);
}

}  // namespace quillora::server
