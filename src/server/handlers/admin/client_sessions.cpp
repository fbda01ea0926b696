// The client's User sessions tab and its end-session call.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/client_admin.hpp"
#include "core/admin/client_sessions.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/pager.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

// Lists a client's user sessions one page at a time and ends a session on request. The GET checks
// the page number, loads the client and the settings, and asks the session service for that page,
// passing along the identifier of the administrator's own session. The result becomes table rows
// plus a paginator. The POST hands its body to the same service and answers in JSON, so it neither
// renders a page nor leaves a notice.
constexpr std::string_view kUserSessionsPage = "/admin_clients_usersessions.html";

nlohmann::json SessionRow(const core::ClientSessionInfo& s) {
  return {{"UserSessionId", s.UserSessionId},
          {"UserId", s.UserId},
          {"UserEmail", s.UserEmail},
          {"UserFullName", s.UserFullName},
          {"IsCurrent", s.IsCurrent},
          {"StartedAt", s.StartedAt},
          {"DurationSinceStarted", s.DurationSinceStarted},
          {"LastAcessedAt", s.LastAcessedAt},
          {"DurationSinceLastAccessed", s.DurationSinceLastAccessed},
          {"IpAddress", s.IpAddress},
          {"DeviceName", s.DeviceName},
          {"DeviceType", s.DeviceType},
          {"DeviceOS", s.DeviceOS},
          {"Clients", s.Clients}};
}

}  // namespace

Status Server::handleAdminClientUserSessionsGet(http::Request& req, http::Response& res) {
  // Parsed first, so an invalid page number ends the request before the client or its sessions are
  // looked up.
  QUILLORA_TRY(const std::int64_t page, admin::ListPage(req));
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // The pointer is null when the request context holds no session identifier, which is why it is
  // tested before it is dereferenced in the call below.
  const auto* current = req.context.Get<std::string>(kSessionIdentifierKey);
  QUILLORA_TRY(const core::ClientSessionsPage found,
               clientSessions_->GetSessionsPage(client, page, *settings,
                                                current != nullptr ? *current : ""));
  nlohmann::json sessions = nlohmann::json::array();
  for (const core::ClientSessionInfo& s : found.Sessions) {
    sessions.push_back(SessionRow(s));
  }
  // Base path for the paginator's links: client 7 gives "/admin/clients/7/user-sessions".
  const std::string path = "/admin/clients/" + std::to_string(client.Id) + "/user-sessions";
  render::Data data = admin::PageData({{"client",
                                        {{"ClientId", client.Id},
                                         {"ClientIdentifier", client.ClientIdentifier},
                                         {"IsSystemLevelClient", client.IsSystemLevelClient()}}},
                                       {"pageResult",
                                        {{"Page", found.Page},
                                         {"PageSize", found.PageSize},
                                         {"Total", found.Total},
                                         {"Sessions", sessions},
                                         {"HasSessions", !sessions.empty()}}}},
                                      false, "");
  // Built from the page and total that the service reported, not from the requested number, so the
  // paginator agrees with the rows shown.
  data.set("paginator", render::PaginatorData(render::MakePager(found.Total, found.Page), path));
  return renderTemplate(res, req, kMenuLayout, kUserSessionsPage, std::move(data));
}

Status Server::handleAdminClientUserSessionsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Client client, clientAdmin_->GetClient(req.PathParam("clientId")));
  // AnswerCall writes the response for success and failure alike, so the handler returns an empty
  // Status even when ending the session failed. Only a failed client lookup leaves as an error.
  admin::AnswerCall(*this, req, res,
                    clientSessions_->EndSession(client, req.body, admin::LoggedInUser(req)));
  return {};
}

}  // namespace quillora::server
