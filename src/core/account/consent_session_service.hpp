// The account's consent and session lists: what each row shows, and revoking a consent or
// ending a session of the signed-in user only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/auth/session_lines.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

// One row of the consent list.
struct ConsentInfo {
  data::Id ConsentId = 0;
  std::string Client;  // the client identifier
  std::string ClientDescription;
  std::string GrantedAt;  // RFC 1123; "" when the consent has no grant time
  std::string Scope;
};

class ConsentSessionService {
 public:
  // Both must outlive the service.
  ConsentSessionService(data::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // Every consent of the user, in the repository's order.
  Result<std::vector<ConsentInfo>> GetConsents(data::Id userId) const;

  // `body` is the page script's {"consentId": n}. Fails, without a refusal text for the user,
  // on a body that does not decode, an id that is not a positive number, and a consent that is
  // not one of the user's (it stays); otherwise deletes it and writes "deleted_user_consent".
  Status RevokeConsent(const data::User& user, std::string_view body,
                       std::string_view loggedInUser) const;

  // The user's sessions still valid under the settings' idle timeout and maximum lifetime,
  // highest id first; IsCurrent marks the one named `currentSessionIdentifier`.
  Result<std::vector<SessionLine>> GetSessions(data::Id userId, const data::Settings& settings,
                                               std::string_view currentSessionIdentifier) const;

  // `body` is {"userSessionId": n}. Fails like RevokeConsent for a session that is not one of
  // the user's; otherwise deletes it with its client entries (the browser that held it is
  // signed out at its next request) and writes "deleted_user_session".
  Status EndSession(const data::User& user, std::string_view body,
                    std::string_view loggedInUser) const;

 private:
  data::Database& db_;
  const Clock& clock_;
};

}  // namespace quillora::core
