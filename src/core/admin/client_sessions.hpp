// The client's User sessions tab: the user sessions the client took part in, page by page, and
// the end of one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/auth/session_lines.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// One session as the tab shows it: the line every session list shows, with the session's user.
struct ClientSessionInfo : SessionLine {
  data::Id UserId = 0;
  std::string UserEmail;
  std::string UserFullName;
};

struct ClientSessionsPage {
  std::int64_t Page = 1;
  std::int64_t PageSize = 0;
  // Every session linked to the client, the ones no longer valid included.
  std::int64_t Total = 0;
  // The page's sessions that are still valid, highest id first.
  std::vector<ClientSessionInfo> Sessions;
};

class ClientSessionsService {
 public:
  static constexpr int kPageSize = 10;
  // Pages past this one are empty without asking the database (their offset would not fit).
  static constexpr std::int64_t kMaxPage = 1'000'000;

  // The database and the clock must outlive the service.
  ClientSessionsService(data::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // `page` is 1 or more. A session stays listed while it is valid under the settings' idle
  // timeout and maximum lifetime; `currentSessionIdentifier` marks the administrator's own.
  Result<ClientSessionsPage> GetSessionsPage(const data::Client& client, std::int64_t page,
                                             const data::Settings& settings,
                                             std::string_view currentSessionIdentifier) const;

  // Ends the session named by the body {"userSessionId": n}, with every client's link to it.
  // Errors: an undecodable body, "could not find user session id to revoke" (absent, not a
  // number, 0), "user session <id> not found in client <identifier>" (a session this client
  // never took part in, which its tab does not show). Audit deleted_user_session.
  Status EndSession(const data::Client& client, std::string_view body,
                    std::string_view loggedInUser) const;

 private:
  data::Database& db_;
  const Clock& clock_;
};

}  // namespace quillora::core
