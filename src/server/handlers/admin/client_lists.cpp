// The client's Redirect URIs tab: the list editor page and its JSON save.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/client_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kRedirectURIsPage = "/admin_clients_redirect_uris.html";

}  // namespace

Status Server::handleAdminClientRedirectURIsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  std::sort(client.RedirectURIs.begin(), client.RedirectURIs.end(),
            [](const data::RedirectURI& a, const data::RedirectURI& b) { return a.Id < b.Id; });
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  for (const data::RedirectURI& r : client.RedirectURIs) {
    rows.push_back({{"Id", r.Id}, {"URI", r.URI}});
    entries.push_back({{"id", r.Id}, {"uri", r.URI}});
  }
  const bool readOnly = client.IsSystemLevelClient() || !client.AuthorizationCodeEnabled;
  const nlohmann::json script = {
      {"clientId", client.Id}, {"readOnly", readOnly}, {"redirectURIs", entries}};
  render::Data data =
      admin::PageData({{"client",
                        {{"ClientId", client.Id},
                         {"ClientIdentifier", client.ClientIdentifier},
                         {"AuthorizationCodeEnabled", client.AuthorizationCodeEnabled},
                         {"RedirectURIs", rows},
                         {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
                       {"editable", !readOnly}},
                      saved, "");
  data.set("redirectURIsJson", render::Marshal(script));
  return renderTemplate(res, req, kMenuLayout, kRedirectURIsPage, std::move(data));
}

Status Server::handleAdminClientRedirectURIsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  QUILLORA_TRY(const core::SaveListResult result,
               clientAdmin_->SaveRedirectURIs(client, req.body, admin::LoggedInUser(req)));
  if (!result.Success) {
    SendJson(res, nlohmann::ordered_json{{"Success", false}, {"Error", result.Error}});
    return {};
  }
  // The page reloads after a save and shows the notice then.
  QUILLORA_CHECK(leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
