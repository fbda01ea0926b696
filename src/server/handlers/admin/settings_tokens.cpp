// GET and POST /admin/settings/tokens: token lifetimes and the OpenID Connect claims in access
// tokens.
#include <string>
#include <string_view>

#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the token lifetimes and the switch for OpenID Connect claims in access tokens.
// The form holds the lifetimes as text and the switch as a boolean, and the same PageData serves
// stored and submitted values. A save that succeeds ends in a redirect to the GET handler, which
// reports it once it has taken the notice.
constexpr std::string_view kPage = "/admin_settings_tokens.html";
constexpr std::string_view kPath = "/admin/settings/tokens";

// The keys set here are the names the template reads under settings; they differ from the field
// names the POST handler reads, which start with a lower-case letter.
render::Data PageData(const core::TokenSettingsForm& form, bool saved, const std::string& error) {
  render::Data settings{render::Data::type::object};
  settings.set("TokenExpirationInSeconds", form.TokenExpirationInSeconds);
  settings.set("RefreshTokenOfflineIdleTimeoutInSeconds",
               form.RefreshTokenOfflineIdleTimeoutInSeconds);
  settings.set("RefreshTokenOfflineMaxLifetimeInSeconds",
               form.RefreshTokenOfflineMaxLifetimeInSeconds);
  settings.set("IncludeOpenIDConnectClaimsInAccessToken",
               render::Data{form.IncludeOpenIDConnectClaimsInAccessToken});
  return admin::SettingsPageData(settings, saved, error);
}

}  // namespace

Status Server::handleAdminSettingsTokensGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // An error here ends the request before anything is rendered, as does one from RequestSettings
  // above.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage,
                        PageData(core::TokenSettingsFormOf(*settings), saved, ""));
}

Status Server::handleAdminSettingsTokensPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  const FormReader reader(req);
  // A browser sends nothing for an unticked box, so the claims switch is read with Checkbox and
  // not Text. The lifetimes are not converted to numbers here, which leaves empty or non-numeric
  // input for SaveTokenSettings to judge.
  core::TokenSettingsForm form{
      .TokenExpirationInSeconds = reader.Text("tokenExpirationInSeconds"),
      .RefreshTokenOfflineIdleTimeoutInSeconds =
          reader.Text("refreshTokenOfflineIdleTimeoutInSeconds"),
      .RefreshTokenOfflineMaxLifetimeInSeconds =
          reader.Text("refreshTokenOfflineMaxLifetimeInSeconds"),
      .IncludeOpenIDConnectClaimsInAccessToken =
          reader.Checkbox("includeOpenIDConnectClaimsInAccessToken"),
  };
  // The lambda captures form by reference, which holds because form outlives the call that uses
  // it.
  if (auto saved = service->SaveTokenSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  return redirectWithNotice(req, res, kPath);
}

}  // namespace quillora::server
