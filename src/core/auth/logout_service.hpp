// RP-initiated logout (OpenID Connect RP-Initiated Logout 1.0): the checks of a logout request
// with an id token hint, and the end of a client's part in the browser's user session.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "core/token/jwt_token.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

class TokenParser;

struct LogoutRequest {
  std::string IdTokenHint;  // a signed id token, or one encrypted with the client's secret
  std::string PostLogoutRedirectURI;
  std::string ClientId;  // optional
};

// What a request that passed the checks names.
struct CheckedLogout {
  JwtToken IdToken;
  std::string Audience;  // the identifier of the client the id token was issued to
};

class LogoutService {
 public:
  // Both must outlive the service.
  LogoutService(data::Database& db, const TokenParser& parser) : db_(db), parser_(parser) {}

  // Refusals are ValidationErrors without a code, whose description the logout error page
  // shows; every other error is a failure (a client named by client_id or by the token's
  // audience that does not exist among them).
  Result<CheckedLogout> CheckLogoutRequest(const LogoutRequest& request,
                                           const data::Settings& settings) const;

  // With a current user session (`sessionIdentifier` not empty) the token's sid must name it
  // (refusals as above). Then deletes the entry of the token's client from that session and,
  // when it was the session's only client, the session itself, with the audit records
  // deleted_user_session_client and logout. `loggedInUser` goes into the audit records.
  Status EndClientSession(const CheckedLogout& logout, const std::string& sessionIdentifier,
                          std::string_view loggedInUser) const;

  // Signing out of the browser: deletes the named user session, for every client, so that
  // refresh tokens bound to it stop working at once. Returns its user; 0 when the identifier
  // is empty or names none.
  Result<data::Id> EndUserSession(const std::string& sessionIdentifier) const;

 private:
  data::Database& db_;
  const TokenParser& parser_;
};

}  // namespace quillora::core
