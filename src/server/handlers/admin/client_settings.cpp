// The client's Settings, Tokens, Authentication and OAuth2 flows tabs and the secret generator.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/client_admin.hpp"
#include "data/enums.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Serves the tabs that edit a client's own fields, each as a GET and POST pair, along with a call
// that returns a fresh secret. Each GET turns the stored client into page data and adds a pending
// notice. Each POST reads the form and passes it to the client admin service; success leaves a
// notice and redirects to the same tab. The settings, tokens and authentication tabs go through
// their page builder again with the typed values when a save is refused, so those builders take
// the shown values apart from the stored client.
constexpr std::string_view kSettingsPage = "/admin_clients_settings.html";
constexpr std::string_view kTokensPage = "/admin_clients_tokens.html";
constexpr std::string_view kAuthenticationPage = "/admin_clients_authentication.html";
constexpr std::string_view kFlowsPage = "/admin_clients_oauth2_flows.html";

// Joins the client's numeric id and the tab name to the list path: client 7 with "tokens" gives
// kClientsPath followed by "/7/tokens".
std::string TabPath(const data::Client& client, std::string_view tab) {
  return std::string(admin::kClientsPath) + "/" + std::to_string(client.Id) + "/" +
         std::string(tab);
}

// Keeps the lookup in one place for the tabs. A client that can't be loaded comes back as a failed
// Result, which the handlers pass on through QUILLORA_TRY.
Result<data::Client> PathClient(const core::ClientAdminService& clients, const http::Request& req) {
  return clients.GetClient(req.PathParam("clientId"));
}

// Settings tab: the stored values, or those of a refused post as typed.
core::ClientSettingsInput SettingsOf(const data::Client& client) {
  // The values are matched by position, so their order must follow the members of
  // ClientSettingsInput. The settings POST fills the same type in the same order.
  return {client.ClientIdentifier, client.Description, client.DefaultAcrLevel, client.Enabled,
          client.ConsentRequired};
}

// `shown` supplies what the form edits; `client` supplies the id, the code flow flag and the
// system-level flag, which the form doesn't post. After a refused save the two can differ, and the
// identifier on the page is then the typed one.
render::Data SettingsData(const data::Client& client, const core::ClientSettingsInput& shown,
                          bool saved, const std::string& error) {
  nlohmann::json levels = nlohmann::json::array();
  const std::pair<std::string_view, const char*> choices[] = {
      {data::kAcrLevel1, "Level 1 - password only"},
      {data::kAcrLevel2, "Level 2 - password and OTP if the user enabled it"},
      {data::kAcrLevel3, "Level 3 - password and mandatory OTP"},
  };
  for (auto [value, label] : choices) {
    // The label puts the raw value before the description, as in "<value> (Level 1 - password
    // only)". Selection is by exact match, so a shown value outside the three levels leaves no
    // choice selected.
    levels.push_back({{"Value", value},
                      {"Label", std::string(value) + " (" + label + ")"},
                      {"Selected", shown.DefaultAcrLevel == value}});
  }
  return admin::PageData({{"client",
                           {{"ClientId", client.Id},
                            {"ClientIdentifier", shown.ClientIdentifier},
                            {"Description", shown.Description},
                            {"Enabled", shown.Enabled},
                            {"ConsentRequired", shown.ConsentRequired},
                            {"AuthorizationCodeEnabled", client.AuthorizationCodeEnabled},
                            {"DefaultAcrLevel", shown.DefaultAcrLevel},
                            {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
                          {"acrLevels", levels}},
                         saved, error);
}

render::Data TokensData(const data::Client& client, const core::ClientTokensForm& shown, bool saved,
                        const std::string& error) {
  // Exactly one of the three flags below is true: "on" and "off" set their own, and any other
  // text, including an empty one, counts as the default. The reference stays valid because `shown`
  // outlives this call.
  const std::string& include = shown.IncludeOpenIDConnectClaimsInAccessToken;
  return admin::PageData(
      {{"client",
        {{"ClientId", client.Id},
         {"ClientIdentifier", client.ClientIdentifier},
         {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
       {"settings",
        {{"TokenExpirationInSeconds", shown.TokenExpirationInSeconds},
         {"RefreshTokenOfflineIdleTimeoutInSeconds", shown.RefreshTokenOfflineIdleTimeoutInSeconds},
         {"RefreshTokenOfflineMaxLifetimeInSeconds", shown.RefreshTokenOfflineMaxLifetimeInSeconds},
         {"IncludeOpenIDConnectClaimsInAccessToken", include},
         {"IncludeOn", include == "on"},
         {"IncludeOff", include == "off"},
         {"IncludeDefault", include != "on" && include != "off"}}}},
      saved, error);
}

// The public flag and the secret are parameters because a refused post shows them as submitted,
// while a plain GET passes the stored ones.
render::Data AuthenticationData(const data::Client& client, bool isPublic,
                                const std::string& secret, bool saved, const std::string& error) {
  return admin::PageData({{"client",
                           {{"ClientId", client.Id},
                            {"ClientIdentifier", client.ClientIdentifier},
                            {"IsPublic", isPublic},
                            {"ClientSecret", secret},
                            {"IsSystemLevelClient", client.IsSystemLevelClient()}}}},
                         saved, error);
}

// Has no error parameter: a failed save of the flows returns its Status from the handler and
// doesn't draw this page again.
render::Data FlowsData(const data::Client& client, bool saved) {
  return admin::PageData({{"client",
                           {{"ClientId", client.Id},
                            {"ClientIdentifier", client.ClientIdentifier},
                            {"IsPublic", client.IsPublic},
                            {"AuthorizationCodeEnabled", client.AuthorizationCodeEnabled},
                            {"ClientCredentialsEnabled", client.ClientCredentialsEnabled},
                            {"IsSystemLevelClient", client.IsSystemLevelClient()}}}},
                         saved, "");
}

}  // namespace

Status Server::handleAdminClientSettingsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kSettingsPage,
                        SettingsData(client, SettingsOf(client), saved, ""));
}

Status Server::handleAdminClientSettingsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  const FormReader form(req);
  // Also matched by position: the three texts come first, then the two checkboxes, as in
  // SettingsOf.
  const core::ClientSettingsInput input{form.Text("clientIdentifier"), form.Text("description"),
                                        form.Text("defaultAcrLevel"), form.Checkbox("enabled"),
                                        form.Checkbox("consentRequired")};
  // On a refusal the page is rebuilt from `input`, so the administrator's typing survives. The
  // builder is a callback because the message to show is supplied by showFormAgain, which receives
  // the error itself.
  if (auto saved = clientAdmin_->UpdateSettings(client, input, admin::LoggedInUser(req)); !saved) {
    return showFormAgain(
        res, req, kMenuLayout, kSettingsPage, saved.error(),
        [&](const std::string& error) { return SettingsData(client, input, false, error); });
  }
  // The path uses the numeric id, so it still holds when this save changed the client identifier.
  // Redirecting to the GET page also keeps a browser reload from posting the form again.
  return redirectWithNotice(req, res, TabPath(client, "settings"));
}

Status Server::handleAdminClientTokensGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // Of() turns the stored client into the form's own type, so the stored values and a refused post
  // reach the page by the same route.
  return renderTemplate(res, req, kMenuLayout, kTokensPage,
                        TokensData(client, core::ClientTokensForm::Of(client), saved, ""));
}

Status Server::handleAdminClientTokensPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  const FormReader reader(req);
  // The durations stay text here and are handed on unconverted, so a mistyped "36x0" can be shown
  // again exactly as entered. The order must follow the members of ClientTokensForm.
  core::ClientTokensForm form{reader.Text("tokenExpirationInSeconds"),
                              reader.Text("refreshTokenOfflineIdleTimeoutInSeconds"),
                              reader.Text("refreshTokenOfflineMaxLifetimeInSeconds"),
                              reader.Text("includeOpenIDConnectClaimsInAccessToken")};
  if (auto saved = clientAdmin_->UpdateTokens(client, form, admin::LoggedInUser(req)); !saved) {
    return showFormAgain(
        res, req, kMenuLayout, kTokensPage, saved.error(),
        [&](const std::string& error) { return TokensData(client, form, false, error); });
  }
  return redirectWithNotice(req, res, TabPath(client, "tokens"));
}

Status Server::handleAdminClientAuthenticationGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // The service needs the request's settings to get the secret, so they are loaded first. Either
  // step can fail, and both come before the notice is taken.
  QUILLORA_TRY(const std::string secret, clientAdmin_->GetClientSecret(client, *settings));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kAuthenticationPage,
                        AuthenticationData(client, client.IsPublic, secret, saved, ""));
}

Status Server::handleAdminClientAuthenticationPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  const FormReader form(req);
  const std::string publicConfidential = form.Text("publicConfidential");
  const std::string secret = form.Text("clientSecret");
  if (auto saved = clientAdmin_->UpdateAuthentication(client, publicConfidential, secret, *settings,
                                                      admin::LoggedInUser(req));
      !saved) {
    return showFormAgain(
        res, req, kMenuLayout, kAuthenticationPage, saved.error(), [&](const std::string& error) {
          // Only the exact text "public" shows the client as public; any other submitted value
          // shows it as confidential. The submitted choice is used instead of client.IsPublic,
          // which still holds the stored state.
          return AuthenticationData(client, publicConfidential == "public", secret, false, error);
        });
  }
  return redirectWithNotice(req, res, TabPath(client, "authentication"));
}

// The new secret is only returned to the caller. No client is named or updated here, so it takes
// effect for a client only when it is posted with the authentication form.
Status Server::handleAdminClientGenerateNewSecretGet(http::Request&, http::Response& res) {
  QUILLORA_TRY(const std::string secret, clientAdmin_->GenerateNewSecret());
  SendJson(res, nlohmann::ordered_json{{"NewSecret", secret}});
  return {};
}

Status Server::handleAdminClientOAuth2Get(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kFlowsPage, FlowsData(client, saved));
}

Status Server::handleAdminClientOAuth2Post(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, PathClient(*clientAdmin_, req));
  const FormReader form(req);
  // Both flags are saved together, so the form has to submit the full state of the two flows and
  // not just the one that changed. A failure ends the handler here, before the redirect and its
  // notice.
  QUILLORA_CHECK(clientAdmin_->UpdateOAuth2Flows(client, form.Checkbox("authCodeEnabled"),
                                                 form.Checkbox("clientCredentialsEnabled"),
                                                 admin::LoggedInUser(req)));
  return redirectWithNotice(req, res, TabPath(client, "oauth2-flows"));
}

}  // namespace quillora::server
