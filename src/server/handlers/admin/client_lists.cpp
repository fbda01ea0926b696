// The client's Redirect URIs, Web origins and Permissions tabs: the list editor pages and their
// JSON saves.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/admin/client_admin.hpp"
#include "core/admin/resource_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves three lists of one client: redirect URIs, web origins and permissions. Each GET
// loads the client, takes a pending notice and hands the list over twice, as rows for the template
// and as entries for the page script. The first two lists share one page builder and one answer
// helper, while permissions build their own page because they also need the resources to choose
// from. Each POST passes the raw body to the admin service and answers in JSON. A successful save
// leaves a notice that the next GET picks up.
constexpr std::string_view kRedirectURIsPage = "/admin_clients_redirect_uris.html";
constexpr std::string_view kWebOriginsPage = "/admin_clients_web_origins.html";
constexpr std::string_view kPermissionsPage = "/admin_clients_permissions.html";

// The rows in order of their ids: for the template (`rowKey` beside "Id") and for the page
// script ({"id", "value"}).
template <typename Row, typename Field>
void ListEntries(std::vector<Row> list, Field field, const char* rowKey, nlohmann::json& rows,
                 nlohmann::json& entries) {
  // The list came in by value, so sorting works on a copy and the caller's const client keeps its
  // order.
  std::sort(list.begin(), list.end(), [](const Row& a, const Row& b) { return a.Id < b.Id; });
  // Both outputs start as empty arrays, since a default json value is null and an empty list would
  // otherwise reach the template and the script as null instead of [].
  rows = nlohmann::json::array();
  entries = nlohmann::json::array();
  for (const Row& r : list) {
    // `field` is a pointer to member, so one template serves both row types: with rowKey "URI", a
    // redirect URI with Id 3 becomes {"Id": 3, "URI": ...} here and {"id": 3, "value": ...} below.
    rows.push_back({{"Id", r.Id}, {rowKey, r.*field}});
    entries.push_back({{"id", r.Id}, {"value", r.*field}});
  }
}

// The page of a list that belongs to the authorization-code flow (redirect URIs, web origins):
// `listKey` holds the rows for the template, `jsonKey` the entries for the page script.
template <typename Row, typename Field>
render::Data CodeFlowListPage(const data::Client& client, const std::vector<Row>& list, Field field,
                              const char* rowKey, const char* listKey, const char* jsonKey,
                              bool saved) {
  nlohmann::json rows;
  nlohmann::json entries;
  ListEntries(list, field, rowKey, rows, entries);
  // Either condition alone locks the list: a system-level client stays read-only even with the
  // code flow on, and an ordinary client becomes editable only once that flow is enabled. The
  // template gets the inverse as "editable", so both sides follow this one value.
  const bool readOnly = client.IsSystemLevelClient() || !client.AuthorizationCodeEnabled;
  const nlohmann::json script = {
      {"clientId", client.Id}, {"readOnly", readOnly}, {"entries", entries}};
  render::Data data =
      admin::PageData({{"client",
                        {{"ClientId", client.Id},
                         {"ClientIdentifier", client.ClientIdentifier},
                         {"AuthorizationCodeEnabled", client.AuthorizationCodeEnabled},
                         {listKey, rows},
                         {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
                       {"editable", !readOnly}},
                      saved, "");
  // The script's object is serialized on its own and set beside the page data, under the key that
  // the calling page chose.
  data.set(jsonKey, render::Marshal(script));
  return data;
}

// Answers a list save: a refused entry with the message for the page's dialog, else success,
// with the notice left for the page, which reloads after a save.
Status AnswerListSave(Server& server, http::Request& req, http::Response& res,
                      const core::SaveListResult& result) {
  // A refused entry is a normal outcome and travels in the JSON body. A failed Status from the
  // save has already left the handler before this point. The ordered json keeps "Success" ahead of
  // "Error" in the output.
  if (!result.Success) {
    SendJson(res, nlohmann::ordered_json{{"Success", false}, {"Error", result.Error}});
    return {};
  }
  // The notice comes before the success answer because leaving it can fail, and the page must not
  // be told of success in that case.
  QUILLORA_CHECK(server.leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

}  // namespace

Status Server::handleAdminClientRedirectURIsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // Taken after the client lookup, so a request for an unknown client returns before the pending
  // notice is touched.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kRedirectURIsPage,
                        CodeFlowListPage(client, client.RedirectURIs, &data::RedirectURI::URI,
                                         "URI", "RedirectURIs", "redirectURIsJson", saved));
}

Status Server::handleAdminClientRedirectURIsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // The body goes on unparsed, so reading and checking the entries is the service's work. The
  // result carries a refusal, the Status around it any other failure.
  QUILLORA_TRY(const core::SaveListResult result,
               clientAdmin_->SaveRedirectURIs(client, req.body, admin::LoggedInUser(req)));
  return AnswerListSave(*this, req, res, result);
}

Status Server::handleAdminClientWebOriginsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kWebOriginsPage,
                        CodeFlowListPage(client, client.WebOrigins, &data::WebOrigin::Origin,
                                         "Origin", "WebOrigins", "webOriginsJson", saved));
}

Status Server::handleAdminClientWebOriginsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  QUILLORA_TRY(const core::SaveListResult result,
               clientAdmin_->SaveWebOrigins(client, req.body, admin::LoggedInUser(req)));
  return AnswerListSave(*this, req, res, result);
}

Status Server::handleAdminClientPermissionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // Left non-const because the resources are sorted in place below.
  QUILLORA_TRY(std::vector<data::Resource> resources, resourceAdmin_->GetAllResources());
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // Resources are ordered by identifier, unlike the held permissions, which follow their ids. The
  // comparison is by character code, so "Zeta" comes before "alpha".
  std::sort(resources.begin(), resources.end(), [](const auto& a, const auto& b) {
    return a.ResourceIdentifier < b.ResourceIdentifier;
  });
  // A copy, because the client is const and its permissions can't be sorted in place.
  std::vector<data::Permission> held = client.Permissions;
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  for (const data::Permission& p : held) {
    // The scope joins both identifiers with a colon: resource "billing" with permission "read"
    // gives "billing:read". It needs the permission's Resource to be filled in on the loaded
    // client.
    const std::string scope = p.Resource.ResourceIdentifier + ":" + p.PermissionIdentifier;
    rows.push_back({{"Id", p.Id}, {"Scope", scope}});
    entries.push_back({{"id", p.Id}, {"value", scope}});
  }
  nlohmann::json resourceRows = nlohmann::json::array();
  for (const data::Resource& r : resources) {
    resourceRows.push_back({{"Id", r.Id}, {"ResourceIdentifier", r.ResourceIdentifier}});
  }
  // Permissions depend on the client credentials flow, not on the code flow as the other two lists
  // do. A client with only the code flow enabled is read-only here.
  const bool readOnly = client.IsSystemLevelClient() || !client.ClientCredentialsEnabled;
  const nlohmann::json script = {
      {"clientId", client.Id}, {"readOnly", readOnly}, {"entries", entries}};
  render::Data data =
      admin::PageData({{"client",
                        {{"ClientId", client.Id},
                         {"ClientIdentifier", client.ClientIdentifier},
                         {"ClientCredentialsEnabled", client.ClientCredentialsEnabled},
                         {"Permissions", rows},
                         {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
                       {"resources", resourceRows},
                       {"editable", !readOnly}},
                      saved, "");
  data.set("permissionsJson", render::Marshal(script));
  return renderTemplate(res, req, kMenuLayout, kPermissionsPage, std::move(data));
}

Status Server::handleAdminClientPermissionsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // This save has no refusal result of its own: whatever goes wrong comes back as a failed Status
  // and ends the handler, so the JSON below is sent for success alone.
  QUILLORA_CHECK(clientAdmin_->SaveClientPermissions(client, req.body, admin::LoggedInUser(req)));
  // The page reloads after a save and shows the notice then.
  QUILLORA_CHECK(leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
