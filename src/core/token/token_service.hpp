// The token endpoint's one entry in the core: validates a token request and answers it with the
// tokens of its grant.
#pragma once

#include <string_view>

#include "core/auth/user_session_service.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_response.hpp"
#include "core/token/token_validator.hpp"

namespace quillora::core {

class TokenService {
 public:
  // Every collaborator must outlive the service.
  TokenService(data::Database& db, const TokenValidator& validator, const TokenIssuer& issuer,
               UserSessionService& userSessions)
      : db_(db), validator_(validator), issuer_(issuer), userSessions_(userSessions) {}

  // Validates the request (TokenValidator::ValidateTokenRequest), then
  // - authorization_code: issues the tokens, spending the code with the last write, so that a
  //   failed issuance leaves it usable; of concurrent exchanges one wins;
  // - client_credentials: issues the access token;
  // - refresh_token: revokes the presented token (of simultaneous requests one wins), issues the
  //   new set and records the use of its user session from `remoteAddress`, all in one
  //   transaction: a failure at any step leaves the presented token usable.
  // Each success is audited. A failure after validation carries IssuanceFailed.
  TokenRequestResult<TokenResponse> HandleTokenRequest(const ValidateTokenRequestInput& input,
                                                       std::string_view remoteAddress) const;

 private:
  data::Database& db_;
  const TokenValidator& validator_;
  const TokenIssuer& issuer_;
  UserSessionService& userSessions_;
};

}  // namespace quillora::core
