// Token revocation (RFC 7009) and introspection (RFC 7662): what a client may learn about or do
// to a token it holds, and the deny list of revoked access tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_validator.hpp"
#include "data/database.hpp"

namespace quillora::core {

// A request to the revocation or introspection endpoint: the client's credentials and settings
// (read as for the token endpoint; the grant fields stay empty), the token and its optional
// type hint.
struct PresentedTokenInput {
  ValidateTokenRequestInput Client;
  std::string Token;          // token
  std::string TokenTypeHint;  // token_type_hint: a hint only, the token's own typ decides
};

// The "typ" claim of the access tokens this server issues.
inline constexpr std::string_view kAccessTokenType = "Bearer";

class TokenRevocationService {
 public:
  // Every collaborator must outlive the service.
  TokenRevocationService(data::Database& db, const TokenParser& parser,
                         const TokenValidator& validator, const Clock& clock)
      : db_(db), parser_(parser), validator_(validator), clock_(clock) {}

  // RFC 7009 section 2.1. A refresh token is marked revoked; an access token's jti goes on the
  // deny list until the token's exp. Only the client the token was issued to can revoke it; a
  // token that does not verify, has expired, is of another kind or belongs to another client
  // changes nothing and is answered as a success (section 2.2). Each revocation is audited.
  TokenRequestResult<void> RevokeToken(const PresentedTokenInput& input) const;

  // RFC 7662 section 2.2: {"active": false} for a token that does not verify, has expired, was
  // revoked, is not an access or refresh token, or is a refresh token of another client or of
  // an ended user session; otherwise its members. Only confidential clients may ask.
  TokenRequestResult<nlohmann::ordered_json> IntrospectToken(
      const PresentedTokenInput& input) const;

  // Whether a verified access token's jti is on the deny list.
  Result<bool> IsAccessTokenRevoked(const JwtToken& token) const;

  // The user a verified access token's sub names, with its claims, and whether the token is on
  // the deny list, read together (no user for a token without sub).
  Result<data::Database::UserForAccessToken> ReadAccessTokenUser(const JwtToken& token) const;

 private:
  // The verified token, or none when it does not verify (a server fault is an error).
  Result<std::optional<JwtToken>> verify(const std::string& token) const;
  Result<nlohmann::ordered_json> introspectAccessToken(const JwtToken& token) const;
  Result<nlohmann::ordered_json> introspectRefreshToken(const JwtToken& token,
                                                        const data::Client& client,
                                                        const data::Settings& settings) const;

  data::Database& db_;
  const TokenParser& parser_;
  const TokenValidator& validator_;
  const Clock& clock_;
};

}  // namespace quillora::core
