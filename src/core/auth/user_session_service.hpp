// Starting and reusing user sessions, the server-side record of a sign-in from one browser that
// gives single sign-on across clients.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

// The width of user_sessions.ip_address.
inline constexpr std::size_t kMaxIpAddressListLength = 512;

// The host part of a remote address ("203.0.113.5:41000" -> "203.0.113.5",
// "[2001:db8::1]:443" -> "2001:db8::1"); the whole text when it has no port to split off.
std::string ClientAddress(std::string_view remoteAddress);

// The comma-separated address list with `address` added unless it is already an entry. When the
// list would outgrow `limit` characters its oldest entries make room; an address longer than
// the limit by itself is not recorded.
std::string AppendIpAddress(std::string_view list, std::string_view address,
                            std::size_t limit = kMaxIpAddressListLength);

class UserSessionService {
 public:
  // Session identifiers are version 4 UUIDs drawn from `random`.
  UserSessionService(data::Database& db, const Clock& clock, const Random& random)
      : db_(db), clock_(clock), random_(random) {}

  // Creates and stores a session for the user with one entry for the client (the client's row
  // id), then deletes the user's other sessions from the same device description and address.
  // `remoteAddress` and `userAgent` are the request's. The caller links the browser to the
  // returned session (the "SessionIdentifier" key of its HTTP session).
  Result<data::UserSession> startNewUserSession(data::Id userId, data::Id clientId,
                                                std::string_view authMethods,
                                                data::AcrLevel acrLevel,
                                                std::string_view remoteAddress,
                                                std::string_view userAgent);

  // Records another use of a session the caller has found valid: its last access, the address
  // and the client's entry. Fails when the session no longer exists. Answers the session row
  // with that one client entry (its user and other entries are not loaded).
  Result<data::UserSession> bumpUserSession(const std::string& sessionIdentifier, data::Id clientId,
                                            std::string_view remoteAddress);

 private:
  data::Database& db_;
  const Clock& clock_;
  const Random& random_;
};

}  // namespace quillora::core
