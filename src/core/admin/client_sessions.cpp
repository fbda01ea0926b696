/*
 * Lists one page of a client's user sessions and ends a single session on request. The listing
 * pages in the database first, then filters and sorts the rows it got, so a page can hold fewer
 * sessions than its size. Ending a session runs as decode, link check, delete and audit, and stops
 * at the first step that fails.
 */
#include "core/admin/client_sessions.hpp"

#include "common/try.hpp"
#include "core/admin/console_json.hpp"
#include "log/log.hpp"

namespace quillora::core {

Result<ClientSessionsPage> ClientSessionsService::GetSessionsPage(
    const data::Client& client, std::int64_t page, const data::Settings& settings,
    std::string_view currentSessionIdentifier) const {
  ClientSessionsPage result;
  result.Page = page;
  result.PageSize = kPageSize;
  // Comes before the cast to int below, which kMaxPage keeps in range. Page and PageSize are
  // already filled here, while Total stays 0.
  if (page < 1 || page > kMaxPage) {
    return result;
  }
  QUILLORA_TRY(
      const data::Page<data::UserSession> found,
      db_.GetUserSessionsByClientIdPaginated(client.Id, static_cast<int>(page), kPageSize));
  result.Total = found.Total;
  const TimePoint now = clock_.Now();
  for (const data::UserSession& s : found.Rows) {
    if (!IsListedSession(s, settings, now)) {
      continue;
    }
    result.Sessions.push_back(ClientSessionInfo{MakeSessionLine(s, now, currentSessionIdentifier),
                                                s.UserId, s.User.Email, s.User.GetFullName()});
  }
  SortNewestFirst(result.Sessions);
  return result;
}

Status ClientSessionsService::EndSession(const data::Client& client, std::string_view body,
                                         std::string_view loggedInUser) const {
  QUILLORA_TRY(const data::Id id, DecodeUserSessionId(body));
  if (id == 0) {
    return Fail("could not find user session id to revoke");
  }
  // Looks up the session together with this client, so a session id without a link to the client
  // fails before the delete.
  QUILLORA_TRY(const auto link, db_.GetUserSessionClient(id, client.Id));
  if (!link) {
    return Fail("user session " + std::to_string(id) + " not found in client " +
                client.ClientIdentifier);
  }
  QUILLORA_CHECK(db_.DeleteUserSession(id));
  log::LogAudit("deleted_user_session", {{"userSessionId", static_cast<std::int64_t>(id)},
                                         {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
