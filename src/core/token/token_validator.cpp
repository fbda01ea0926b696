/*
 * Decides whether a token request may be served and gathers the rows the issuer needs.
 * resolveClient finds the client from the body or the Authorization header; the method of the
 * grant then authenticates it and checks the code, scope or refresh token. Refusals carry an OAuth
 * error code, while key and database failures go out as server errors. Validating a refresh token
 * does not spend it: the caller does that later with SpendRefreshToken, and a false from it must
 * be followed by RefuseReusedRefreshToken. Replaying a code or refresh token revokes the refresh
 * tokens that came from it.
 */
#include "core/token/token_validator.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/auth/scopes.hpp"
#include "core/token/scope_text.hpp"
#include "core/token/token_issuer.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kInvalidGrant = "invalid_grant";
constexpr std::string_view kInvalidClient = "invalid_client";
constexpr std::string_view kInvalidScope = "invalid_scope";
constexpr std::string_view kUnauthorizedClient = "unauthorized_client";
constexpr std::string_view kUnsupportedGrantType = "unsupported_grant_type";

constexpr std::string_view kCodeFlowNotEnabled =
    "The client associated with the provided client_id does not support authorization code flow.";
constexpr std::string_view kConfidentialClientNeedsSecret =
    "This client is configured as confidential (not public), which means a client_secret is "
    "required for authentication. Please provide a valid client_secret to proceed.";
constexpr std::string_view kReviewClientSecret =
    "Client authentication failed. Please review your client_secret.";
constexpr std::string_view kClientAuthenticationFailed = "Client authentication failed.";
constexpr std::string_view kUserDisabled = "The user account is disabled.";
constexpr std::string_view kRefreshTokenRevoked = "This refresh token has been revoked.";
constexpr std::string_view kCredentialsInBothPlaces =
    "Client credentials must be sent either in the Authorization header or in the request body, "
    "not both.";

// Codes older than this are refused (and spent).
constexpr std::chrono::seconds kCodeLifetime{60};

// Makes a validation error, which callers recognise by IsValidation. The flag is passed as true
// when the refused credentials came from the Authorization header.
tl::unexpected<TokenRequestError> Refuse(std::string_view code, std::string description,
                                         bool clientAuthenticationViaHeader = false) {
  return tl::unexpected<TokenRequestError>(TokenRequestError{
      Error::Validation(std::string(code), std::move(description)), clientAuthenticationViaHeader});
}

// Keeps the cause as it is instead of giving it an OAuth code, so a database or key failure stays
// distinct from a refusal.
tl::unexpected<TokenRequestError> ServerError(Error error) {
  return tl::unexpected<TokenRequestError>(TokenRequestError{std::move(error), false});
}

tl::unexpected<TokenRequestError> ServerError(std::string message) {
  return ServerError(Error(std::move(message)));
}

// The stored secret is decrypted with the settings' key and compared in constant time.
Result<bool> ClientSecretMatches(const data::Client& client, std::string_view secret,
                                 const data::Settings& settings) {
  Result<std::string> plain =
      security::DecryptText(client.ClientSecretEncrypted, settings.AESEncryptionKey);
  // A stored secret that cannot be decrypted is a server error, not a mismatch; otherwise a wrong
  // settings key would look to clients like a wrong secret of their own.
  if (!plain) {
    return Fail(plain.error().Wrap("unable to decrypt the client secret"));
  }
  return security::ConstantTimeEquals(*plain, secret);
}

// How a grant answers the client secret check of a confidential client.
struct SecretRules {
  // A secret that does not match.
  std::string_view mismatchCode;
  std::string_view mismatchDescription;
  // A public client that sends a secret anyway is refused; otherwise the secret is ignored.
  bool publicClientMustNotSendSecret = false;
};

// A mismatch is answered with invalid_grant, and a public client that sends a secret is refused.
// The refresh grant shares the code but ignores a public client's secret.
constexpr SecretRules kCodeGrantSecret{kInvalidGrant, kReviewClientSecret, true};
// The public client rule can stay at its default because validateClientCredentials turns public
// clients away before it authenticates.
constexpr SecretRules kClientCredentialsSecret{kInvalidClient, kClientAuthenticationFailed};
constexpr SecretRules kRefreshGrantSecret{kInvalidGrant, kReviewClientSecret};
// Revocation and introspection (RFC 7009 section 2.1, RFC 7662 section 2.1): a failed
// authentication is invalid_client (RFC 6749 section 5.2).
constexpr SecretRules kEndpointSecret{kInvalidClient, kClientAuthenticationFailed};

constexpr std::string_view kConfidentialClientOnly =
    "Only a confidential client can introspect tokens. A public client cannot authenticate.";

constexpr std::string_view kPublicClientSentSecret =
    "This client is configured as public, which means a client_secret is not required. To "
    "proceed, please remove the client_secret from your request.";

// The one client authentication of every grant: a confidential client must send its secret,
// which must equal the stored one; refusals carry the grant's codes and, for credentials from
// the Authorization header, ask for the 401 answer.
TokenRequestResult<void> AuthenticateClient(const ClientAuthentication& auth,
                                            const data::Client& client,
                                            const data::Settings& settings,
                                            const SecretRules& rules) {
  // Success for a public client proves nothing about the sender. The code grant goes on to check
  // the PKCE verifier and the refresh grant the token itself; a caller that needs proof must
  // refuse public clients first.
  if (client.IsPublic) {
    if (rules.publicClientMustNotSendSecret && !auth.ClientSecret.empty()) {
      return Refuse(kInvalidRequest, std::string(kPublicClientSentSecret), auth.ViaHeader);
    }
    return {};
  }
  // A missing secret is invalid_request whatever the grant; the rules only choose the answer to a
  // wrong one.
  if (auth.ClientSecret.empty()) {
    return Refuse(kInvalidRequest, std::string(kConfidentialClientNeedsSecret), auth.ViaHeader);
  }
  Result<bool> matches = ClientSecretMatches(client, auth.ClientSecret, settings);
  if (!matches) {
    return ServerError(matches.error());
  }
  if (!*matches) {
    return Refuse(rules.mismatchCode, std::string(rules.mismatchDescription), auth.ViaHeader);
  }
  return {};
}

std::string RefreshScopeNotGranted(std::string_view element) {
  const std::string e(element);
  return "Scope '" + e + "' is not recognized. The original access token does not grant the '" + e +
         "' permission.";
}

}  // namespace

// Settles which client is meant without checking a secret. The credentials are returned beside the
// client row so that each caller can authenticate under its own SecretRules; until then the client
// is only claimed. Permissions are not relied on here: validateClientCredentials loads them
// itself.
TokenRequestResult<TokenValidator::RequestClient> TokenValidator::resolveClient(
    const ValidateTokenRequestInput& input) const {
  // This check must stay ahead of the others and in this method: callers, TokenService among them,
  // dereference input.Settings once validation has succeeded.
  if (input.Settings == nullptr) {
    return ServerError("unable to validate token request: settings not found in request context");
  }

  // RFC 6749 section 2.3: one authentication method per request. A client_id in the body that
  // repeats the header's identifier is harmless, and some clients always send it.
  ClientAuthentication auth{input.ClientId, input.ClientSecret, false};
  // Tested before the body's credentials are used, so a broken header is refused even when the
  // body names a client.
  if (input.BasicCredentialsMalformed) {
    return Refuse(kInvalidClient, std::string(kClientAuthenticationFailed), true);
  }
  if (input.BasicCredentials) {
    const BasicClientCredentials& credentials = *input.BasicCredentials;
    // With the identifier "a" in the header, a body client_id of "a" passes and "b" is refused. A
    // client_secret in the body is refused even if it equals the header's.
    if (!input.ClientSecret.empty() ||
        (!input.ClientId.empty() && input.ClientId != credentials.ClientId)) {
      return Refuse(kInvalidRequest, std::string(kCredentialsInBothPlaces));
    }
    // The header's pair replaces the body's from here on, and the true makes later refusals of
    // these credentials carry the header flag.
    auth = {credentials.ClientId, credentials.ClientSecret, true};
  }

  if (auth.ClientId.empty()) {
    return Refuse(kInvalidRequest, "Missing required client_id parameter.", auth.ViaHeader);
  }
  Result<std::optional<data::Client>> client = db_.GetClientRowByClientIdentifier(auth.ClientId);
  if (!client) {
    return ServerError(client.error());
  }
  if (!*client) {
    return Refuse(kInvalidRequest, "Client does not exist.", auth.ViaHeader);
  }
  // Stops a disabled client before its secret is looked at, for the three grants as well as for
  // revocation and introspection.
  if (!(*client)->Enabled) {
    return Refuse(kInvalidGrant, "Client is disabled.");
  }
  return RequestClient{std::move(auth), std::move(**client)};
}

TokenRequestResult<ValidateTokenRequestResult> TokenValidator::ValidateTokenRequest(
    const ValidateTokenRequestInput& input) const {
  auto resolved = resolveClient(input);
  if (!resolved) {
    return tl::unexpected(std::move(resolved.error()));
  }
  const data::Settings& settings = *input.Settings;
  // Stays valid while the grant methods run: it refers to the Authentication member of resolved,
  // and only the Client member is moved out below.
  const ClientAuthentication& auth = resolved->Authentication;
  data::Client& client = resolved->Client;

  if (input.GrantType == kGrantTypeAuthorizationCode) {
    return validateAuthorizationCode(input, auth, std::move(client), settings);
  }
  if (input.GrantType == kGrantTypeClientCredentials) {
    return validateClientCredentials(input, auth, std::move(client), settings);
  }
  if (input.GrantType == kGrantTypeRefreshToken) {
    return validateRefreshToken(input, auth, std::move(client), settings);
  }
  return Refuse(kUnsupportedGrantType, "Unsupported grant_type.");
}

// Uses the same client lookup as the grants but ignores the grant type, for endpoints that only
// need to know who is asking. With confidentialOnly false a public client passes on its identifier
// alone.
TokenRequestResult<data::Client> TokenValidator::AuthenticateRequestClient(
    const ValidateTokenRequestInput& input, bool confidentialOnly) const {
  auto resolved = resolveClient(input);
  if (!resolved) {
    return tl::unexpected(std::move(resolved.error()));
  }
  const ClientAuthentication& auth = resolved->Authentication;
  // Must come before AuthenticateClient, which accepts a public client without a secret.
  if (confidentialOnly && resolved->Client.IsPublic) {
    return Refuse(kInvalidClient, std::string(kConfidentialClientOnly), auth.ViaHeader);
  }
  if (auto authenticated =
          AuthenticateClient(auth, resolved->Client, *input.Settings, kEndpointSecret);
      !authenticated) {
    return tl::unexpected(std::move(authenticated.error()));
  }
  return std::move(resolved->Client);
}

// Of the refusals for a code not yet used, only expiry spends it; a wrong redirect_uri, secret or
// verifier leaves it usable until its lifetime ends. On success it is still unspent: TokenService
// has the issuer spend it with the issuance, so a request that passes here can still lose to a
// concurrent one.
TokenRequestResult<ValidateTokenRequestResult> TokenValidator::validateAuthorizationCode(
    const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
    const data::Settings& settings) const {
  if (!client.AuthorizationCodeEnabled) {
    return Refuse(kUnauthorizedClient, std::string(kCodeFlowNotEnabled));
  }
  if (input.Code.empty()) {
    return Refuse(kInvalidRequest, "Missing required code parameter.");
  }
  if (input.RedirectURI.empty()) {
    return Refuse(kInvalidRequest, "Missing required redirect_uri parameter.");
  }
  if (input.CodeVerifier.empty()) {
    return Refuse(kInvalidRequest, "Missing required code_verifier parameter.");
  }

  // The code is looked up by its hash, so the database call never receives the clear text.
  Result<std::string> codeHash = security::HashString(input.Code);
  if (!codeHash) {
    return ServerError(codeHash.error());
  }
  Result<std::optional<data::Code>> found = db_.GetCodeForExchangeByCodeHash(*codeHash, false);
  if (!found) {
    return ServerError(found.error());
  }
  // The first lookup asks for an unspent code, the second for a spent one. A hit on the second
  // means the code is being used again, so the refresh tokens issued from it are revoked. An
  // unknown code and a spent one get the same refusal.
  if (!*found) {
    Result<std::optional<data::Code>> spent = db_.GetCodeForExchangeByCodeHash(*codeHash, true);
    if (!spent) {
      return ServerError(spent.error());
    }
    if (*spent) {
      if (Status revoked = RevokeTokensOfReplayedCode(**spent); !revoked) {
        return ServerError(revoked.error());
      }
    }
    return Refuse(kInvalidGrant, std::string(kCodeIsInvalid));
  }
  data::Code& code = **found;

  if (code.RedirectURI != input.RedirectURI) {
    return Refuse(kInvalidGrant, "Invalid redirect_uri.");
  }
  // The client was found by the identifier presented, and identifiers are unique.
  if (code.ClientId != client.Id) {
    return Refuse(kInvalidGrant, "The client_id provided does not match the client_id from code.");
  }
  // Attaches the client row resolved from the request, whose id was just found equal. It is a copy
  // because client is still needed for authentication and for the result.
  code.Client = client;
  if (!code.User.Enabled) {
    log::LogAudit("user_disabled", {{"userId", static_cast<std::int64_t>(code.User.Id)}});
    return Refuse(kInvalidGrant, std::string(kUserDisabled));
  }
  // The limit is inclusive: a code created at 12:00:00 is accepted up to 12:01:00 exactly and
  // refused after that.
  if (clock_.Now() > code.CreatedAt + kCodeLifetime) {
    // Spent even though refused, so that a retry with correct parameters cannot use it either.
    Result<bool> spent = db_.MarkCodeAsUsed(code.Id);
    if (!spent) {
      return ServerError(spent.error());
    }
    return Refuse(kInvalidGrant, "Code has expired.");
  }

  if (auto authenticated = AuthenticateClient(auth, client, settings, kCodeGrantSecret);
      !authenticated) {
    return tl::unexpected(std::move(authenticated.error()));
  }

  // The challenge is computed again from the verifier and must equal the one stored with the code.
  // This applies to confidential clients too, since an empty code_verifier was refused above.
  if (!security::ConstantTimeEquals(security::GeneratePKCECodeChallenge(input.CodeVerifier),
                                    code.CodeChallenge)) {
    return Refuse(kInvalidGrant, "Invalid code_verifier (PKCE).");
  }

  // Scope and the refresh token members stay unset for this grant; the granted scope travels in
  // CodeEntity.
  ValidateTokenRequestResult result;
  result.CodeEntity = std::move(code);
  result.Client = std::move(client);
  return result;
}

TokenRequestResult<ValidateTokenRequestResult> TokenValidator::validateClientCredentials(
    const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
    const data::Settings& settings) const {
  if (!client.ClientCredentialsEnabled) {
    return Refuse(kUnauthorizedClient,
                  "The client associated with the provided client_id does not support client "
                  "credentials flow.");
  }
  // Must precede AuthenticateClient, which would let a public client through without a secret.
  if (client.IsPublic) {
    return Refuse(kUnauthorizedClient,
                  "A public client is not eligible for the client credentials flow. Please review "
                  "the client configuration.");
  }
  if (auto authenticated = AuthenticateClient(auth, client, settings, kClientCredentialsSecret);
      !authenticated) {
    return tl::unexpected(std::move(authenticated.error()));
  }
  // The only grant that reads the client's permissions: loaded here, with their resources.
  Result<std::vector<data::Permission>> permissions =
      db_.GetClientPermissionsWithResources(client.Id);
  // The permissions must be in place before the scope is built and checked, as both steps read
  // client.Permissions.
  if (!permissions) {
    return ServerError(permissions.error());
  }
  client.Permissions = std::move(*permissions);

  // The scope goes into the token as it is, split on single blanks: white space is normalised
  // here so that no empty element can become an audience.
  std::string scope = scope_text::Normalize(input.Scope);
  // An empty scope asks for everything: a client assigned read on backendA and write on backendB
  // gets "backendA:read backendB:write". A client with no permissions keeps an empty scope, which
  // the check below accepts.
  if (scope.empty()) {
    // Everything the client is assigned, in the order of its record.
    for (const data::Permission& permission : client.Permissions) {
      // Without the identifier the element would come out as ":read", so the inconsistent record
      // is reported as a server error instead.
      if (permission.Resource.ResourceIdentifier.empty()) {
        return ServerError("unable to build the default scope: permission " +
                           permission.PermissionIdentifier + " has no resource");
      }
      if (!scope.empty()) {
        scope += ' ';
      }
      scope += permission.Resource.ResourceIdentifier + ":" + permission.PermissionIdentifier;
    }
  }
  // A default scope goes through the same check as a requested one. The status can hold either a
  // refusal or a database failure, and the two must part ways here.
  Status scopesValid = validateClientCredentialsScopes(scope, client);
  if (!scopesValid) {
    if (scopesValid.error().IsValidation()) {
      return tl::unexpected<TokenRequestError>(TokenRequestError{scopesValid.error(), false});
    }
    return ServerError(scopesValid.error());
  }

  ValidateTokenRequestResult result;
  result.Client = std::move(client);
  result.Scope = std::move(scope);
  return result;
}

// Stops at the first element that fails, so the message names one scope even if several are wrong.
// The client's Permissions must be loaded with their resources beforehand; with an empty list no
// element could pass.
Status TokenValidator::validateClientCredentialsScopes(std::string_view scope,
                                                       const data::Client& client) const {
  if (scope.empty()) {
    return {};
  }
  for (const std::string& element : scope_text::Split(scope_text::Normalize(scope))) {
    // Comes before the format check so that these scopes get invalid_request and an explanation,
    // not a complaint about their format.
    if (IsIdTokenScope(element)) {
      return FailValidation(std::string(kInvalidRequest),
                            "Id token scopes (such as '" + element +
                                "') are not supported in the client credentials flow. Please use "
                                "scopes in the format 'resource:permission' (e.g., "
                                "'backendA:read'). Multiple scopes can be specified, separated by "
                                "spaces.");
    }
    const std::size_t colon = element.find(':');
    // Exactly one colon is allowed. "backendA:read" has it at index 8 and splits into "backendA"
    // and "read"; "backendA" and "a:b:c" are refused.
    if (colon == std::string::npos || element.find(':', colon + 1) != std::string::npos) {
      return FailValidation(std::string(kInvalidScope),
                            "Invalid scope format: '" + element +
                                "'. Scopes must adhere to the resource-identifier:permission-"
                                "identifier format. For instance: backend-service:create-product.");
    }
    const std::string resourceIdentifier = element.substr(0, colon);
    const std::string permissionIdentifier = element.substr(colon + 1);

    // A permission the client holds settles the element with what this request already read:
    // its resource, loaded with the client, exists and grants it. Anything else is looked up to
    // find which check fails.
    const bool held = std::any_of(client.Permissions.begin(), client.Permissions.end(),
                                  [&](const data::Permission& p) {
                                    // Both parts must match. By the permission alone, a client
                                    // holding "backendA:read" could ask for "backendB:read" and
                                    // skip the resource check.
                                    return p.PermissionIdentifier == permissionIdentifier &&
                                           p.Resource.ResourceIdentifier == resourceIdentifier;
                                  });
    if (held) {
      continue;
    }

    Result<std::optional<data::Resource>> resource =
        db_.GetResourceByResourceIdentifier(resourceIdentifier);
    if (!resource) {
      return Fail(resource.error());
    }
    if (!*resource) {
      return FailValidation(std::string(kInvalidScope),
                            "Invalid scope: '" + element +
                                "'. Could not find a resource with identifier '" +
                                resourceIdentifier + "'.");
    }
    Result<std::vector<data::Permission>> permissions =
        db_.GetPermissionsByResourceId((*resource)->Id);
    if (!permissions) {
      return Fail(permissions.error());
    }
    // This loop asks whether the resource offers the permission, the next one whether the client
    // has it, so a misspelt permission and a missing assignment get different messages.
    bool granted = false;
    for (const data::Permission& permission : *permissions) {
      granted = granted || permission.PermissionIdentifier == permissionIdentifier;
    }
    if (!granted) {
      return FailValidation(std::string(kInvalidScope),
                            "Scope '" + element +
                                "' is not recognized. The resource identified by '" +
                                resourceIdentifier + "' doesn't grant the '" +
                                permissionIdentifier + "' permission.");
    }
    // Permission identifiers are unique across resources, so the identifier alone names it.
    bool assigned = false;
    for (const data::Permission& permission : client.Permissions) {
      assigned = assigned || permission.PermissionIdentifier == permissionIdentifier;
    }
    if (!assigned) {
      return FailValidation(std::string(kInvalidScope), "Permission to access scope '" + element +
                                                            "' is not granted to the client.");
    }
  }
  return {};
}

// Checks the client, then the token, its stored row, its lifetime and its scope, and reads the
// Revoked flag last. A repeated request that ends up served through a successor has therefore
// passed the session, consent and permission checks as well. The token is not spent here; the
// result carries the row that the caller must spend.
TokenRequestResult<ValidateTokenRequestResult> TokenValidator::validateRefreshToken(
    const ValidateTokenRequestInput& input, const ClientAuthentication& auth, data::Client client,
    const data::Settings& settings) const {
  if (!client.AuthorizationCodeEnabled) {
    return Refuse(kUnauthorizedClient, std::string(kCodeFlowNotEnabled));
  }
  if (auto authenticated = AuthenticateClient(auth, client, settings, kRefreshGrantSecret);
      !authenticated) {
    return tl::unexpected(std::move(authenticated.error()));
  }
  if (input.RefreshToken.empty()) {
    return Refuse(kInvalidRequest, "Missing required refresh_token parameter.");
  }

  // A key that cannot be read is the server's fault; a token that does not verify is the
  // client's.
  Result<security::RsaKey> key = parser_.CurrentPublicKey();
  if (!key) {
    return ServerError(key.error());
  }
  Result<JwtToken> token = parser_.Parse(input.RefreshToken, *key);
  if (!token) {
    return Refuse(kInvalidGrant, "The refresh token is invalid (" + token.error().Message() + ").");
  }

  const std::string jti = token->GetStringClaim("jti");
  // The token has verified against this server's key, so a missing jti or database row is treated
  // as a server error and not as the client's mistake.
  if (jti.empty()) {
    return ServerError("the refresh token is invalid because it does not contain a jti claim");
  }
  Result<std::optional<data::RefreshToken>> stored = db_.GetRefreshTokenForRefreshByJti(jti);
  if (!stored) {
    return ServerError(stored.error());
  }
  if (!*stored) {
    return ServerError("the refresh token is invalid because it does not exist in the database");
  }
  data::RefreshToken& record = **stored;
  if (record.Code.ClientId != client.Id) {
    return Refuse(kInvalidRequest,
                  "The refresh token is invalid because it does not belong to the client.");
  }
  // record.Code becomes CodeEntity in the result, so it needs the resolved client; the ids were
  // just found equal.
  record.Code.Client = client;
  if (!record.Code.User.Enabled) {
    return Refuse(kInvalidGrant, std::string(kUserDisabled));
  }

  const TimePoint now = clock_.Now();
  const std::string type = token->GetStringClaim("typ");
  // The two kinds end differently: an offline token at the time in its own claim, whatever happens
  // to the user session, and a Refresh token together with its session.
  const bool offline = type == "Offline";
  if (offline) {
    const std::optional<TimePoint> maxLifetime = token->GetTimeClaim("offline_access_max_lifetime");
    if (!maxLifetime) {
      return ServerError(
          "the refresh token is invalid because it does not contain an "
          "offline_access_max_lifetime claim");
    }
    // The limit itself still passes: only a time later than the claim is refused.
    if (now > *maxLifetime) {
      return Refuse(kInvalidGrant,
                    "The refresh token is invalid because it has expired "
                    "(offline_access_max_lifetime).");
    }
  } else if (type == "Refresh") {
    // The session is read at every refresh, so ending it stops its refresh tokens at their next
    // use, however long they would have lasted.
    Result<std::optional<data::UserSession>> session =
        db_.GetUserSessionRowBySessionIdentifier(record.SessionIdentifier);
    if (!session) {
      return ServerError(session.error());
    }
    if (!*session ||
        !(*session)->IsValid(settings.UserSessionIdleTimeoutInSeconds,
                             settings.UserSessionMaxLifetimeInSeconds, std::nullopt, now)) {
      return Refuse(kInvalidGrant,
                    "The refresh token is invalid because the associated session has expired or "
                    "been terminated.");
    }
  } else {
    return ServerError(
        "the refresh token is invalid because it does not contain a valid typ claim");
  }

  // An empty scope stays empty in the result; validateRefreshScope then checks the whole scope of
  // the code.
  std::string requestedScope = scope_text::Normalize(input.Scope);
  Status scopeValid = validateRefreshScope(requestedScope, client, record.Code, *token, offline);
  if (!scopeValid) {
    if (scopeValid.error().IsValidation()) {
      return tl::unexpected<TokenRequestError>(TokenRequestError{scopeValid.error(), false});
    }
    return ServerError(scopeValid.error());
  }

  // Checked here as well as by the conditional update in ConsumeRefreshToken, so that a token
  // presented again long after its rotation gets its answer without further writes.
  if (record.Revoked) {
    // A client repeating a request whose answer was lost looks just like a reuse. The successor is
    // looked for first, because revoking the chain would end the grant for a client that only
    // tried again.
    Result<std::optional<data::RefreshToken>> successor = undeliveredSuccessor(record);
    if (!successor) {
      return ServerError(successor.error());
    }
    if (!*successor) {
      // The chain is revoked before the refusal goes out. If that fails, the caller gets the
      // server error and not a refusal suggesting that the reuse was dealt with.
      if (Status revoked = revokeReusedChain(record); !revoked) {
        return ServerError(revoked.error());
      }
      return Refuse(kInvalidGrant, std::string(kRefreshTokenRevoked));
    }
    // The rotation that spent the token committed, but its answer never left this instance:
    // this request rotates the successor nobody holds.
    log::LogAudit("refresh_token_rotation_repeated",
                  {{"userId", static_cast<std::int64_t>(record.Code.UserId)},
                   {"clientId", static_cast<std::int64_t>(record.Code.ClientId)},
                   {"refreshTokenJti", record.RefreshTokenJti},
                   {"successorJti", (*successor)->RefreshTokenJti}});
    (*successor)->Code.Client = client;
    // record refers into stored, so this replaces the presented row: CodeEntity and RefreshToken
    // below come from the successor, and that is the token the caller spends. RefreshTokenInfo
    // still holds the claims of the token presented. The client had to be attached again because
    // the move discards the one set above.
    record = std::move(**successor);
  }

  ValidateTokenRequestResult result;
  // A copy, because record moves into RefreshToken below and must keep its own Code, from which
  // revokeReusedChain reads the user and client ids.
  result.CodeEntity = record.Code;
  result.Client = std::move(client);
  result.Scope = std::move(requestedScope);
  result.RefreshToken = std::move(record);
  result.RefreshTokenInfo = std::move(*token);
  return result;
}

// First holds the request against the grant, then checks that consent and permissions still cover
// what will be issued. For a code with scope "openid backendA:read", asking for "backendA:read"
// checks that element, asking for nothing checks both, and "backendA:write" fails before the
// database is read.
Status TokenValidator::validateRefreshScope(std::string_view requestedScope,
                                            const data::Client& client, const data::Code& code,
                                            const JwtToken& token, bool offline) const {
  // Narrowing is measured against the code's scope, not the presented token's, so a scope
  // dropped by an earlier refresh can be asked for again but nothing beyond the grant can.
  const std::vector<std::string> requested = scope_text::Split(requestedScope);
  for (const std::string& element : requested) {
    if (!scope_text::Contains(code.Scope, element)) {
      return FailValidation(std::string(kInvalidGrant), RefreshScopeNotGranted(element));
    }
  }
  // Asking for nothing means the whole grant, so each of the code's scopes has to pass again.
  const std::vector<std::string> elements =
      requested.empty() ? scope_text::Split(code.Scope) : requested;

  // Consent and user are loaded when an element first needs them and kept for the rest of the
  // loop. If consent is not needed and the scopes are all id token scopes, neither is read.
  std::optional<data::UserConsent> consent;
  bool consentLoaded = false;
  std::optional<data::User> user;
  for (const std::string& element : elements) {
    // An offline token needs consent even when the client itself does not require it.
    if (client.ConsentRequired || offline) {
      if (!consentLoaded) {
        Result<std::optional<data::UserConsent>> loaded =
            db_.GetConsentByUserIdAndClientId(code.UserId, code.ClientId);
        if (!loaded) {
          return Fail(loaded.error());
        }
        consent = std::move(*loaded);
        consentLoaded = true;
      }
      if (!consent) {
        return FailValidation(std::string(kInvalidGrant),
                              "The user has either not given consent to this client or the "
                              "previously granted consent has been revoked.");
      }
      // Consent is compared element by element, so a consent record that covers only part of the
      // scope is not enough.
      if (!consent->HasScope(element)) {
        return FailValidation(std::string(kInvalidGrant),
                              "Scope '" + element +
                                  "' is not recognized. The user has not consented to the '" +
                                  element + "' permission.");
      }
    }
    // Other scopes are measured against the user's present permissions, so one taken away since
    // the code was issued fails the next refresh.
    if (!IsIdTokenScope(element)) {
      if (!user) {
        Result<std::optional<data::User>> bySubject =
            db_.GetUserBySubject(token.GetStringClaim("sub"));
        if (!bySubject) {
          return Fail(bySubject.error());
        }
        // A plain failure, not a validation one: the token verified, so a subject that no longer
        // exists goes out as a server error.
        if (!*bySubject) {
          return Fail("the refresh token is invalid because its subject does not exist");
        }
        // Loaded once with the permissions the checker reads, rather than once per scope.
        Result<std::optional<data::User>> withPermissions = db_.GetUserById((*bySubject)->Id);
        if (!withPermissions) {
          return Fail(withPermissions.error());
        }
        if (!*withPermissions) {
          return Fail("the refresh token is invalid because its subject does not exist");
        }
        user = std::move(*withPermissions);
      }
      Result<bool> held = permissionChecker_.UserHasScopePermission(*user, element);
      if (!held) {
        return Fail(held.error());
      }
      // One missing permission refuses the whole refresh and is not silently dropped from the
      // scope. The client can still ask for a narrower scope that leaves it out.
      if (!*held) {
        return FailValidation(std::string(kInvalidGrant),
                              "Scope '" + element +
                                  "' is not recognized. The user does not have the '" + element +
                                  "' permission.");
      }
    }
  }
  return {};
}

// True means this call revoked the row, false that it was revoked before. Of simultaneous requests
// one gets true, so callers must test the value as well as the error. TokenService calls this
// inside its transaction, where a later failure also takes the revocation back.
Result<bool> TokenValidator::SpendRefreshToken(const data::RefreshToken& refreshToken) const {
  return db_.RevokeRefreshToken(refreshToken.Id);
}

// Spends the token and deals with a reuse in one step. Inside a transaction that rolls back on an
// error, the chain's revocation would be undone with it; TokenService therefore calls the two
// halves separately, the second after its transaction has ended.
Status TokenValidator::ConsumeRefreshToken(const data::RefreshToken& refreshToken) const {
  Result<bool> spent = SpendRefreshToken(refreshToken);
  if (!spent) {
    return Fail(spent.error());
  }
  return *spent ? Status() : RefuseReusedRefreshToken(refreshToken);
}

// Never returns success: the result is invalid_grant once the chain is revoked, or the database's
// error if that failed. TokenService relies on this and treats a success as an internal error.
Status TokenValidator::RefuseReusedRefreshToken(const data::RefreshToken& refreshToken) const {
  if (Status chain = revokeReusedChain(refreshToken); !chain) {
    return chain;
  }
  return FailValidation(std::string(kInvalidGrant), std::string(kRefreshTokenRevoked));
}

// Remembers which successor was issued for the presented token when the outcome of the commit is
// unknown. The note is only a hint: undeliveredSuccessor checks it against the database before
// using it.
void TokenValidator::NoteUnansweredRotation(const data::RefreshToken& presented,
                                            const std::string& successorJti) const {
  unanswered_.Note(presented.RefreshTokenJti, successorJti);
}

// Follows noted rotations from a revoked token to the first successor still unspent. Say A was
// rotated to B and the answer was lost; the client repeats A, B is spent for C, and that answer is
// lost too. The next repeat of A finds B revoked, moves on to C and returns it. An empty result
// tells the caller to treat the token as reused.
Result<std::optional<data::RefreshToken>> TokenValidator::undeliveredSuccessor(
    const data::RefreshToken& revoked) const {
  // Each unanswered repeat adds one link; a few cover any outage a client sits through.
  constexpr int kMaxLinks = 8;
  std::string jti = revoked.RefreshTokenJti;
  for (int link = 0; link < kMaxLinks; ++link) {
    std::optional<std::string> next = unanswered_.SuccessorOf(jti);
    // Without a note, as far as this instance knows the answer went out and somebody holds the
    // successor.
    if (!next) {
      return std::nullopt;
    }
    Result<std::optional<data::RefreshToken>> successor = db_.GetRefreshTokenForRefreshByJti(*next);
    if (!successor) {
      return Fail(successor.error());
    }
    // Not saved (the rotation was rolled back), so something else spent the token.
    if (!*successor || (*successor)->PreviousRefreshTokenJti != jti) {
      return std::nullopt;
    }
    // An unspent successor ends the walk. A revoked one may itself have been spent by a repeat
    // that went unanswered, so the search goes on from its jti.
    if (!(*successor)->Revoked) {
      return successor;
    }
    jti = std::move(*next);
  }
  // After eight revoked links the walk gives up, and the presented token counts as reused.
  return std::nullopt;
}

// Serves both ways a second use shows up: validateAuthorizationCode finds the code already spent,
// or TokenService learns that another exchange spent it between validation and issuance. Finding
// no tokens to revoke is still a success, audited with a count of zero.
Status TokenValidator::RevokeTokensOfReplayedCode(const data::Code& code) const {
  Result<long long> revoked = db_.RevokeRefreshTokensByCodeId(code.Id);
  if (!revoked) {
    return Fail(revoked.error());
  }
  log::LogAudit("authorization_code_reused",
                {{"codeId", static_cast<std::int64_t>(code.Id)},
                 {"userId", static_cast<std::int64_t>(code.UserId)},
                 {"clientId", static_cast<std::int64_t>(code.ClientId)},
                 {"revokedTokens", static_cast<std::int64_t>(*revoked)}});
  return {};
}

// Revokes by the jti of the chain's first token, not the presented one, so that tokens from later
// rotations fall too. A reuse does not show whether the rightful client or someone else holds the
// newest token, so none of them can be kept.
Status TokenValidator::revokeReusedChain(const data::RefreshToken& refreshToken) const {
  Result<long long> revoked = db_.RevokeRefreshTokenChain(refreshToken.FirstRefreshTokenJti);
  if (!revoked) {
    return Fail(revoked.error());
  }
  // Written only after the revocation succeeded, so revokedTokens is the number the database
  // reported; a failed attempt leaves no entry.
  log::LogAudit("refresh_token_reused",
                {{"userId", static_cast<std::int64_t>(refreshToken.Code.UserId)},
                 {"clientId", static_cast<std::int64_t>(refreshToken.Code.ClientId)},
                 {"refreshTokenJti", refreshToken.RefreshTokenJti},
                 {"firstRefreshTokenJti", refreshToken.FirstRefreshTokenJti},
                 {"revokedTokens", static_cast<std::int64_t>(*revoked)}});
  return {};
}

}  // namespace quillora::core
