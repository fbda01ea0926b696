// Checks token-endpoint requests (authorization_code, client_credentials and refresh_token
// grants) and redeems codes and refresh tokens exactly once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/consent/permission_checker.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/unanswered_rotations.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

inline constexpr std::string_view kGrantTypeAuthorizationCode = "authorization_code";
inline constexpr std::string_view kGrantTypeClientCredentials = "client_credentials";
inline constexpr std::string_view kGrantTypeRefreshToken = "refresh_token";

// Client credentials from an HTTP Basic Authorization header (RFC 6749 section 2.3.1).
struct BasicClientCredentials {
  std::string ClientId;
  std::string ClientSecret;
};

// The form parameters of a token request, the credentials of its Authorization header and its
// settings.
struct ValidateTokenRequestInput {
  std::string GrantType;     // grant_type
  std::string Code;          // code
  std::string RedirectURI;   // redirect_uri
  std::string CodeVerifier;  // code_verifier
  std::string ClientId;      // client_id
  std::string ClientSecret;  // client_secret
  std::string Scope;         // scope
  std::string RefreshToken;  // refresh_token
  // The client's credentials from a Basic Authorization header, in place of client_id and
  // client_secret; absent without one (other schemes are not client authentication).
  std::optional<BasicClientCredentials> BasicCredentials;
  // The request has a Basic Authorization header that cannot be read.
  bool BasicCredentialsMalformed = false;
  // The request's settings row; without it the request fails with a server error.
  const data::Settings* Settings = nullptr;
};

struct ValidateTokenRequestResult {
  // authorization_code: the code; refresh_token: the code the refresh token descends from.
  std::optional<data::Code> CodeEntity;
  // The authenticated client (every grant).
  std::optional<data::Client> Client;
  // client_credentials: the effective scope. refresh_token: the requested narrower scope with
  // white space normalised, empty when none was requested; pass it on as the requested scope.
  std::string Scope;
  // refresh_token: the stored record of the presented token and the token itself.
  std::optional<data::RefreshToken> RefreshToken;
  std::optional<JwtToken> RefreshTokenInfo;
};

// Why a token request was not answered with tokens: a refusal (Cause.IsValidation(), answered 400
// with the OAuth error JSON) or a server error (answered 500).
struct TokenRequestError {
  Error Cause;
  // The refusal concerns client credentials sent in the Authorization header: answer it with
  // 401 and a WWW-Authenticate challenge for the Basic scheme.
  bool ClientAuthenticationFailedViaHeader = false;
  // A server error after the request was found valid (issuing or saving the tokens): answered
  // with the error page rather than JSON.
  bool IssuanceFailed = false;
};

template <class T>
using TokenRequestResult = tl::expected<T, TokenRequestError>;

// The client a token request names and the secret it presents, from the body or the
// Authorization header (ViaHeader).
struct ClientAuthentication {
  std::string ClientId;
  std::string ClientSecret;
  bool ViaHeader = false;
};

class TokenValidator {
 public:
  // Every collaborator must outlive the validator.
  TokenValidator(data::Database& db, const TokenParser& parser,
                 const PermissionChecker& permissionChecker, const Clock& clock)
      : db_(db),
        parser_(parser),
        permissionChecker_(permissionChecker),
        clock_(clock),
        unanswered_(clock) {}

  // The first rule that fails decides the answer. Nothing is written except that an expired
  // code is spent and a disabled user's attempt is audited.
  TokenRequestResult<ValidateTokenRequestResult> ValidateTokenRequest(
      const ValidateTokenRequestInput& input) const;

  // A client_credentials scope: "resource:permission" elements that exist and are assigned to
  // the client. The empty scope passes.
  Status validateClientCredentialsScopes(std::string_view scope, const data::Client& client) const;

  // The client of a revocation or introspection request, authenticated by the token endpoint's
  // rules from the same fields (client_id and client_secret in the body, or a Basic
  // Authorization header): a confidential client must present its secret; a public client names
  // itself with client_id, and is refused with invalid_client when `confidentialOnly` is set.
  // A failed authentication is invalid_client.
  TokenRequestResult<data::Client> AuthenticateRequestClient(const ValidateTokenRequestInput& input,
                                                             bool confidentialOnly) const;

  // A code presented again after it was spent: the refresh tokens issued from it are revoked
  // (RFC 6749 section 4.1.2), and the replay is audited.
  Status RevokeTokensOfReplayedCode(const data::Code& code) const;

  // Revokes a validated refresh token: true when this call did it; of simultaneous requests
  // exactly one does. Call it before minting the replacement tokens, in the same transaction.
  Result<bool> SpendRefreshToken(const data::RefreshToken& refreshToken) const;
  // The answer to a refresh token that was spent already: its whole chain is revoked (in a
  // transaction of its own) and the request refused as for a revoked token.
  Status RefuseReusedRefreshToken(const data::RefreshToken& refreshToken) const;
  // The two above in one call: succeeds when this call spent the token.
  Status ConsumeRefreshToken(const data::RefreshToken& refreshToken) const;
  // A rotation of `presented` failed after it minted and saved `successorJti`: it may have
  // committed all the same (a database connection lost at COMMIT), while the client got an
  // error and keeps the presented token. Presented again to this instance, a token whose noted
  // successor was saved and is still unspent rotates that successor instead of counting as a
  // replay: nobody but this instance ever held it.
  void NoteUnansweredRotation(const data::RefreshToken& presented,
                              const std::string& successorJti) const;

 private:
  struct RequestClient {
    ClientAuthentication Authentication;
    data::Client Client;
  };
  // The steps every request shares: the credentials from the body or the header, the client
  // they name, which must exist and be enabled.
  TokenRequestResult<RequestClient> resolveClient(const ValidateTokenRequestInput& input) const;
  TokenRequestResult<ValidateTokenRequestResult> validateAuthorizationCode(
      const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
      const data::Settings& settings) const;
  TokenRequestResult<ValidateTokenRequestResult> validateClientCredentials(
      const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
      const data::Settings& settings) const;
  TokenRequestResult<ValidateTokenRequestResult> validateRefreshToken(
      const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
      const data::Settings& settings) const;
  // A revoked token presented again: someone else holds the chain, so every token rotated from
  // the same first token is revoked and the reuse audited (RFC 9700 section 4.14.2).
  Status revokeReusedChain(const data::RefreshToken& refreshToken) const;
  // The unspent successor of a revoked token whose rotation went unanswered (following the
  // successors of repeated rotations that went unanswered too); none when there is no such
  // successor, and the presented token is a replay.
  Result<std::optional<data::RefreshToken>> undeliveredSuccessor(
      const data::RefreshToken& revoked) const;
  // Scope narrowing and the consent and permission checks that a refresh repeats.
  Status validateRefreshScope(std::string_view requestedScope, const data::Client& client,
                              const data::Code& code, const JwtToken& token, bool offline) const;

  data::Database& db_;
  const TokenParser& parser_;
  const PermissionChecker& permissionChecker_;
  const Clock& clock_;
  mutable UnansweredRotations unanswered_;
};

}  // namespace quillora::core
