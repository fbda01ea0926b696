// GET and POST /admin/settings/ui-theme: the colour theme of every page.
#include <string>
#include <string_view>

#include "core/reference/themes.hpp"
#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows the available colour themes and saves the chosen one. The choices come from
// core::GetUIThemes each time the page data is built, both for a fresh page and after a refusal.
// The form has a single field, and a successful save redirects back to the GET handler with a
// notice.
constexpr std::string_view kPage = "/admin_settings_ui_theme.html";
constexpr std::string_view kPath = "/admin/settings/ui-theme";

render::Data PageData(const core::UIThemeForm& form, bool saved, const std::string& error) {
  render::Data settings{render::Data::type::object};
  settings.set("UITheme", form.UITheme);
  render::Data data = admin::SettingsPageData(settings, saved, error);
  // The list is placed at the top level, beside settings, so it has to be added after
  // SettingsPageData has built the outer record.
  render::Data themes{render::Data::type::list};
  for (const std::string& name : core::GetUIThemes()) {
    render::Data row{render::Data::type::object};
    row.set("Name", name);
    // Marks the row that equals the form's theme. If the theme is empty or no longer in the list,
    // and no name equals it, no row is selected.
    row.set("Selected", render::Data{name == form.UITheme});
    themes.push_back(row);
  }
  data.set("uiThemes", themes);
  return data;
}

}  // namespace

Status Server::handleAdminSettingsUIThemeGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage,
                        PageData(core::UIThemeFormOf(*settings), saved, ""));
}

Status Server::handleAdminSettingsUIThemePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  // The submitted name is not checked against the list here; SaveUIThemeSettings receives it as
  // sent.
  core::UIThemeForm form{.UITheme = FormReader(req).Text("themeSelection")};
  if (auto saved = service->SaveUIThemeSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  return redirectWithNotice(req, res, kPath);
}

}  // namespace quillora::server
