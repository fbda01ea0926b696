// GET and POST /account/sessions: the signed-in user's sessions on their devices, and ending one
// from the page's script.
#include <string>
#include <string_view>

#include "core/account/consent_session_service.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kSessionsPage = "/account_user_sessions.html";

// Makes one row per session, in the order the service returned them. The template finds values by
// these keys, so renaming one, odd spelling included, needs the same change there.
render::Data SessionRows(const std::vector<core::SessionLine>& sessions) {
  render::Data rows{render::Data::type::list};
  for (const core::SessionLine& s : sessions) {
    // A new list for each session. Declared outside the loop, it would carry the clients of
    // earlier sessions into later rows.
    render::Data clients{render::Data::type::list};
    for (const std::string& client : s.Clients) {
      clients.push_back(render::Data{client});
    }
    render::Data row{render::Data::type::object};
    // The identifier is sent as text, so the page's script can hand it back without passing
    // through a JavaScript number, which is exact only up to 2^53.
    row.set("UserSessionId", std::to_string(s.UserSessionId));
    row.set("IsCurrent", render::Data{s.IsCurrent});
    row.set("StartedAt", s.StartedAt);
    row.set("DurationSinceStarted", s.DurationSinceStarted);
    row.set("LastAcessedAt", s.LastAcessedAt);
    row.set("DurationSinceLastAccessed", s.DurationSinceLastAccessed);
    // These details may be unknown for a session, so they go through TextOrFalse and not in as
    // plain text like the times above.
    row.set("IpAddress", TextOrFalse(s.IpAddress));
    row.set("DeviceName", TextOrFalse(s.DeviceName));
    row.set("DeviceType", TextOrFalse(s.DeviceType));
    row.set("DeviceOS", TextOrFalse(s.DeviceOS));
    row.set("Clients", clients);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

Status Server::handleAccountSessionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!consentSessions_) {
    return Fail("unable to list the sessions: no session service");
  }
  // The pointer is null when the request context has no session identifier. The service then gets
  // an empty string, which the call below supplies.
  const std::string* current = req.context.Get<std::string>(kSessionIdentifierKey);
  // The user's id limits the list to their own sessions, and the current identifier lets the
  // service mark the one in use.
  QUILLORA_TRY(const auto sessions,
               consentSessions_->GetSessions(user.Id, *settings, current ? *current : ""));
  render::Data data;
  data.set("sessions", SessionRows(sessions));
  return renderTemplate(res, req, kMenuLayout, kSessionsPage, std::move(data));
}

Status Server::handleAccountSessionsEndSesssionPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!consentSessions_) {
    return Fail("unable to end the session: no session service");
  }
  // The raw body goes to the service, which does the parsing. The user goes with it, so that the
  // service can tell whose session may be ended.
  QUILLORA_CHECK(consentSessions_->EndSession(user, req.body, getLoggedInSubject(req)));
  // Reached only if ending the session succeeded, so the script may take this answer as proof.
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
