// The console's entry, the client list, the new-client form and the deletion page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/client_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Lists the clients, creates new ones and deletes them after the administrator types the client
// identifier, and sends the console's entry to that list. The two forms follow one pattern: the
// GET renders them, and the POST calls the client admin service. A refusal goes back through the
// same page builder with a message, while success redirects to the list. These redirects carry no
// notice, so the pages here are built with the saved flag off.
constexpr std::string_view kClientsPage = "/admin_clients.html";
constexpr std::string_view kNewClientPage = "/admin_clients_new.html";
constexpr std::string_view kDeleteClientPage = "/admin_clients_delete.html";

// Used for the rows of the list and for the client on the deletion page, so a key changed here
// affects both templates.
nlohmann::json ClientRow(const data::Client& client) {
  return {{"ClientId", client.Id},
          {"ClientIdentifier", client.ClientIdentifier},
          {"Description", client.Description},
          {"Enabled", client.Enabled},
          {"IsPublic", client.IsPublic},
          {"IsSystemLevelClient", client.IsSystemLevelClient()}};
}

// The values are matched by position, two texts and then two checkboxes, so they must keep the
// member order of NewClientInput.
core::NewClientInput ReadNewClient(const http::Request& req) {
  const FormReader form(req);
  return {form.Text("clientIdentifier"), form.Text("description"),
          form.Checkbox("authorizationCodeEnabled"), form.Checkbox("clientCredentialsEnabled")};
}

// Serves the blank form, through a default-constructed input, and a refused one, through the
// values just posted.
render::Data NewClientData(const core::NewClientInput& input, const std::string& error) {
  return admin::PageData({{"clientIdentifier", input.ClientIdentifier},
                          {"description", input.Description},
                          {"authorizationCodeEnabled", input.AuthorizationCodeEnabled},
                          {"clientCredentialsEnabled", input.ClientCredentialsEnabled}},
                         false, error);
}

render::Data DeleteClientData(const data::Client& client, const std::string& error) {
  return admin::PageData({{"client", ClientRow(client)}}, false, error);
}

}  // namespace

Status Server::handleAdminGet(http::Request&, http::Response& res) {
  RedirectToPath(res, admin::kClientsPath);
  return {};
}

Status Server::handleAdminClientsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const auto clients, clientAdmin_->GetClients());
  // Starts as an array so that a console without clients gives the template [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  for (const data::Client& client : clients) {
    rows.push_back(ClientRow(client));
  }
  return renderTemplate(res, req, kMenuLayout, kClientsPage,
                        admin::PageData({{"clients", rows}}, false, ""));
}

Status Server::handleAdminClientNewGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kMenuLayout, kNewClientPage,
                        NewClientData(core::NewClientInput{}, ""));
}

Status Server::handleAdminClientNewPost(http::Request& req, http::Response& res) {
  // Loaded before the form is read because CreateClient needs the settings; without them the
  // request ends and nothing is created.
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  const core::NewClientInput input = ReadNewClient(req);
  if (auto created = clientAdmin_->CreateClient(input, *settings, admin::LoggedInUser(req));
      !created) {
    // The callback captures `input` by reference, so the form comes back with what was typed and
    // the message it is given.
    return showFormAgain(res, req, kMenuLayout, kNewClientPage, created.error(),
                         [&](const std::string& error) { return NewClientData(input, error); });
  }
  RedirectToPath(res, admin::kClientsPath);
  return {};
}

Status Server::handleAdminClientDeleteGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  return renderTemplate(res, req, kMenuLayout, kDeleteClientPage, DeleteClientData(client, ""));
}

Status Server::handleAdminClientDeletePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // The typed identifier is the confirmation. It isn't compared here but passed with the loaded
  // client to DeleteClient, whose refusal brings the deletion page back.
  const std::string typed = FormReader(req).Text("clientIdentifier");
  if (auto deleted = clientAdmin_->DeleteClient(client, typed, admin::LoggedInUser(req));
      !deleted) {
    return showFormAgain(res, req, kMenuLayout, kDeleteClientPage, deleted.error(),
                         [&](const std::string& error) { return DeleteClientData(client, error); });
  }
  // Goes to the list because the deleted client's own tabs no longer have a client to load.
  RedirectToPath(res, admin::kClientsPath);
  return {};
}

}  // namespace quillora::server
