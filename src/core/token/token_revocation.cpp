/*
 * Lets an authenticated client revoke a token or ask about its state. Both requests authenticate
 * the client, refuse an empty token, parse the token with the current public key and then branch
 * on its typ claim. A token that does not verify ends quietly, as a success or an inactive answer,
 * while key and database failures become server faults. Refresh tokens are judged by their stored
 * row, access tokens by a deny list keyed by jti, which revocation fills and introspection reads.
 */
#include "core/token/token_revocation.hpp"

#include <cstdint>
#include <utility>

#include "core/token/token_issuer.hpp"
#include "log/log.hpp"

namespace quillora::core {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kMissingToken = "Missing required token parameter.";

tl::unexpected<TokenRequestError> MissingToken() {
  return tl::unexpected<TokenRequestError>(
      TokenRequestError{Error::Validation("invalid_request", std::string(kMissingToken))});
}

tl::unexpected<TokenRequestError> ServerFault(Error error) {
  return tl::unexpected<TokenRequestError>(TokenRequestError{std::move(error)});
}

bool IsRefreshTokenType(std::string_view type) {
  return type == kRefreshTokenTypeRefresh || type == kRefreshTokenTypeOffline;
}

// Only the flag goes out, so the answer is the same for a token that failed to verify, was revoked
// or belongs to another client.
OrderedJson Inactive() {
  OrderedJson body = OrderedJson::object();
  body["active"] = false;
  return body;
}

// Copies a claim of the token when it has one.
void CopyClaim(OrderedJson& body, const nlohmann::json& claims, const char* name) {
  if (const auto it = claims.find(name); it != claims.end()) {
    body[name] = *it;
  }
}

std::int64_t AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

}  // namespace

Result<std::optional<JwtToken>> TokenRevocationService::verify(const std::string& token) const {
  // A key that cannot be read is the server's fault; a token that does not verify is simply not
  // one of ours (any more).
  Result<security::RsaKey> key = parser_.CurrentPublicKey();
  if (!key) {
    return Fail(key.error());
  }
  Result<JwtToken> parsed = parser_.Parse(token, *key);
  // The introspection methods dereference Claims and search it by name without checking again, so
  // a token without a claims object must stop here.
  if (!parsed || !parsed->Claims || !parsed->Claims->is_object()) {
    return std::optional<JwtToken>();
  }
  return std::optional<JwtToken>(std::move(*parsed));
}

Result<bool> TokenRevocationService::IsAccessTokenRevoked(const JwtToken& token) const {
  const std::string jti = token.GetStringClaim("jti");
  // The deny list is keyed by jti, so there is nothing to look up without one. False here does not
  // make the token active: introspectAccessToken tests for the missing jti itself.
  if (jti.empty()) {
    return false;
  }
  Result<std::optional<data::RevokedAccessToken>> listed = db_.GetRevokedAccessTokenByJti(jti);
  if (!listed) {
    return Fail(listed.error());
  }
  return listed->has_value();
}

Result<data::Database::UserForAccessToken> TokenRevocationService::ReadAccessTokenUser(
    const JwtToken& token) const {
  const std::string subject = token.GetStringClaim("sub");
  if (subject.empty()) {
    // Without a subject there is no user to read, but the deny list still has to be asked.
    Result<bool> revoked = IsAccessTokenRevoked(token);
    if (!revoked) {
      return Fail(revoked.error());
    }
    return data::Database::UserForAccessToken{std::nullopt, *revoked};
  }
  const std::string jti = token.GetStringClaim("jti");
  Result<data::Database::UserForAccessToken> read = db_.GetUserForAccessToken(subject, jti);
  if (!read) {
    return Fail(read.error());
  }
  read->revoked = read->revoked && !jti.empty();  // a token without an id is never listed
  return read;
}

TokenRequestResult<void> TokenRevocationService::RevokeToken(
    const PresentedTokenInput& input) const {
  // The false admits public clients, which have no secret to check; the ownership tests below
  // still limit them to their own tokens.
  TokenRequestResult<data::Client> client =
      validator_.AuthenticateRequestClient(input.Client, false);
  if (!client) {
    return tl::unexpected(std::move(client.error()));
  }
  if (input.Token.empty()) {
    return MissingToken();
  }
  Result<std::optional<JwtToken>> verified = verify(input.Token);
  if (!verified) {
    return ServerFault(std::move(verified.error()));
  }
  if (!*verified) {
    return {};
  }
  const JwtToken& token = **verified;
  const std::string type = token.GetStringClaim("typ");
  const std::string jti = token.GetStringClaim("jti");
  if (jti.empty()) {
    return {};
  }

  if (IsRefreshTokenType(type)) {
    Result<std::optional<data::RefreshToken>> stored = db_.GetRefreshTokenByJti(jti);
    if (!stored) {
      return ServerFault(std::move(stored.error()));
    }
    // An unknown token and another client's token get the same plain success, so the answer does
    // not reveal that the token exists.
    if (!*stored || (*stored)->Code.ClientId != client->Id) {
      return {};
    }
    Result<bool> revoked = db_.RevokeRefreshToken((*stored)->Id);
    if (!revoked) {
      return ServerFault(std::move(revoked.error()));
    }
    // False means the row was revoked already, for instance by a simultaneous request, so a repeat
    // adds no second audit entry.
    if (*revoked) {
      log::LogAudit("revoked_refresh_token", {{"clientId", AuditId(client->Id)},
                                              {"userId", AuditId((*stored)->Code.UserId)},
                                              {"refreshTokenJti", jti}});
    }
    return {};
  }

  if (type == kAccessTokenType) {
    // RFC 9068 section 2.2: client_id names the client the token was issued to.
    if (token.GetStringClaim("client_id") != client->ClientIdentifier) {
      return {};
    }
    // The entry is saved with the token's expiry as well as its jti; a token without exp is not
    // listed and nothing is audited.
    const std::optional<TimePoint> exp = token.GetTimeClaim("exp");
    if (!exp) {
      return {};
    }
    if (Status saved = db_.SaveRevokedAccessToken(jti, *exp, clock_.Now()); !saved) {
      return ServerFault(std::move(saved.error()));
    }
    log::LogAudit("revoked_access_token",
                  {{"clientId", AuditId(client->Id)}, {"accessTokenJti", jti}});
    return {};
  }
  // Id tokens and anything else: not revocable, nothing to do.
  return {};
}

TokenRequestResult<OrderedJson> TokenRevocationService::IntrospectToken(
    const PresentedTokenInput& input) const {
  TokenRequestResult<data::Client> client =
      validator_.AuthenticateRequestClient(input.Client, true);
  if (!client) {
    return tl::unexpected(std::move(client.error()));
  }
  if (input.Token.empty()) {
    return MissingToken();
  }
  Result<std::optional<JwtToken>> verified = verify(input.Token);
  if (!verified) {
    return ServerFault(std::move(verified.error()));
  }
  if (!*verified) {
    return Inactive();
  }
  const JwtToken& token = **verified;
  const std::string type = token.GetStringClaim("typ");
  // Starts out inactive so that a token of another type, such as an id token, keeps this answer
  // when neither branch applies.
  Result<OrderedJson> answer = Inactive();
  if (type == kAccessTokenType) {
    answer = introspectAccessToken(token);
  } else if (IsRefreshTokenType(type)) {
    // Settings can be dereferenced because AuthenticateRequestClient has already failed if the
    // pointer is null.
    answer = introspectRefreshToken(token, *client, *input.Client.Settings);
  }
  if (!answer) {
    return ServerFault(std::move(answer.error()));
  }
  return std::move(*answer);
}

Result<OrderedJson> TokenRevocationService::introspectAccessToken(const JwtToken& token) const {
  Result<bool> revoked = IsAccessTokenRevoked(token);
  if (!revoked) {
    return Fail(revoked.error());
  }
  // A token without a jti cannot be found on the deny list, so it is reported inactive rather than
  // taken as not revoked.
  if (*revoked || token.GetStringClaim("jti").empty()) {
    return Inactive();
  }
  const nlohmann::json& claims = *token.Claims;
  OrderedJson body = OrderedJson::object();
  body["active"] = true;
  // An ordered_json keeps insertion order, so the order of these names is the order of the answer.
  // Claims the token lacks are skipped.
  for (const char* name : {"scope", "client_id", "sub", "exp", "iat", "nbf", "iss", "aud"}) {
    CopyClaim(body, claims, name);
  }
  body["token_type"] = std::string(kAccessTokenType);
  CopyClaim(body, claims, "jti");
  return body;
}

Result<OrderedJson> TokenRevocationService::introspectRefreshToken(
    const JwtToken& token, const data::Client& client, const data::Settings& settings) const {
  const std::string jti = token.GetStringClaim("jti");
  if (jti.empty()) {
    return Inactive();
  }
  Result<std::optional<data::RefreshToken>> stored = db_.GetRefreshTokenByJti(jti);
  if (!stored) {
    return Fail(stored.error());
  }
  // A refresh token is only ever sent by the client it was issued to; to any other client it
  // is not an active token.
  if (!*stored || (*stored)->Revoked || (*stored)->Code.ClientId != client.Id) {
    return Inactive();
  }
  const data::RefreshToken& record = **stored;
  const TimePoint now = clock_.Now();
  // An offline token lives by its own claim and needs no user session; other refresh tokens end
  // with the session in their record. The limit is inclusive: a token is still active when now
  // equals it.
  if (token.GetStringClaim("typ") == kRefreshTokenTypeOffline) {
    const std::optional<TimePoint> maxLifetime = token.GetTimeClaim("offline_access_max_lifetime");
    if (!maxLifetime || now > *maxLifetime) {
      return Inactive();
    }
  } else {
    Result<std::optional<data::UserSession>> session =
        db_.GetUserSessionBySessionIdentifier(record.SessionIdentifier);
    if (!session) {
      return Fail(session.error());
    }
    if (!*session ||
        !(*session)->IsValid(settings.UserSessionIdleTimeoutInSeconds,
                             settings.UserSessionMaxLifetimeInSeconds, std::nullopt, now)) {
      return Inactive();
    }
  }
  const nlohmann::json& claims = *token.Claims;
  OrderedJson body = OrderedJson::object();
  body["active"] = true;
  CopyClaim(body, claims, "scope");
  // Taken from the stored record, the same source that proved ownership above, and not from the
  // token's claims.
  body["client_id"] = record.Code.Client.ClientIdentifier;
  for (const char* name : {"sub", "exp", "iat", "nbf", "iss", "aud"}) {
    CopyClaim(body, claims, name);
  }
  body["token_type"] = "refresh_token";
  CopyClaim(body, claims, "jti");
  // token_type is the same for both kinds of refresh token, so typ is what tells an offline one
  // apart.
  CopyClaim(body, claims, "typ");
  return body;
}

}  // namespace quillora::core
