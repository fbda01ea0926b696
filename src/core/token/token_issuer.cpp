/*
 * Builds the JSON claims of access, id and refresh tokens, signs them as compact RS256 tokens and
 * returns them in a TokenResponse. The three public methods each read the current signing key and
 * the clock once, then hand both down, so the tokens of one response share a key and an issue
 * time. For user tokens the access token comes first, because the scope it settles on becomes the
 * scope of the response and of the refresh token. The refresh token comes last, since making it
 * also writes to the database. The parsed-key cache is the state that calls share, and a mutex
 * guards it.
 */
#include "core/token/token_issuer.hpp"

#include <algorithm>
#include <chrono>

#include "common/json.hpp"
#include "core/auth/scopes.hpp"
#include "core/token/scope_text.hpp"
#include "core/token/user_claims.hpp"
#include "data/uuid.hpp"

namespace quillora::core {

namespace {

using Json = nlohmann::json;

// A rotation moves "next" to "current", so a few entries hold every key that can be current.
constexpr std::size_t kMaxCachedKeys = 4;

// The system resource: the audience of every user token that carries an OpenID Connect scope.
constexpr std::string_view kSystemResource = "authserver";
constexpr std::string_view kUserInfoScope = "authserver:userinfo";

// Rounds down to whole seconds, so 1000.9 becomes 1000 and an issue time taken from the clock
// never lies ahead of it.
std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Turns claim values back into time points for the stored refresh token record, so the record and
// the signed claims hold the same whole seconds.
TimePoint FromUnixSeconds(std::int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

bool ContainsElement(const std::vector<std::string>& elements, std::string_view element) {
  return std::find(elements.begin(), elements.end(), element) != elements.end();
}

// Keeps the first occurrence and its position, so "orders:read orders:write" gives the single
// audience "orders".
void AddAudience(std::vector<std::string>& audience, std::string_view value) {
  if (!ContainsElement(audience, value)) {
    audience.emplace_back(value);
  }
}

// One audience is written as a plain string and several as an array; RFC 7519 allows both forms.
// Callers refuse an empty list beforehand, which would otherwise become an empty array.
Json AudienceClaim(const std::vector<std::string>& audience) {
  return audience.size() == 1 ? Json(audience.front()) : Json(audience);
}

// A positive value on the client wins, while zero or less defers to the server settings: with 300
// on the client and 3600 in the settings the result is 300, with 0 on the client it is 3600.
std::int64_t UserTokenLifetime(const data::Settings& settings, const data::Client& client) {
  return client.TokenExpirationInSeconds > 0 ? client.TokenExpirationInSeconds
                                             : settings.TokenExpirationInSeconds;
}

// The client setting has three states held as text: "default" defers to the server settings, "on"
// includes the claims, and any other value leaves them out.
bool IncludeOpenIdConnectClaimsInAccessToken(const data::Settings& settings,
                                             const data::Client& client) {
  if (client.IncludeOpenIDConnectClaimsInAccessToken == "default") {
    return settings.IncludeOpenIDConnectClaimsInAccessToken;
  }
  return client.IncludeOpenIDConnectClaimsInAccessToken == "on";
}

// The claims that access and id tokens of a user share.
Json UserTokenClaims(const data::Settings& settings, const data::Code& code, std::int64_t now,
                     const std::string& jti) {
  // "aud" and "typ" are missing here because they differ between the two token kinds; each caller
  // has to add them before signing.
  Json claims = Json::object();
  claims["iss"] = settings.Issuer;
  claims["sub"] = code.User.Subject;
  claims["iat"] = now;
  claims["auth_time"] = UnixSeconds(code.AuthenticatedAt);
  claims["jti"] = jti;
  claims["acr"] = code.AcrLevel;
  // Stored as one blank-separated text but issued as an array, so "pwd otp" becomes two entries.
  claims["amr"] = scope_text::Split(code.AuthMethods);
  claims["sid"] = code.SessionIdentifier;
  // Uses the same lifetime function as ExpiresIn in the response, so both must change together or
  // clients would be told a wrong expiry.
  claims["exp"] = now + UserTokenLifetime(settings, code.Client);
  // The nonce claim is left out rather than sent empty when the code carries none.
  if (!code.Nonce.empty()) {
    claims["nonce"] = code.Nonce;
  }
  return claims;
}

}  // namespace

TokenIssuer::TokenIssuer(data::Database& db, const Clock& clock, const Random& random,
                         std::string baseUrl)
    : db_(db), clock_(clock), baseUrl_(std::move(baseUrl)), random_(random) {}

// Reads the key row on each call and uses the cache only to skip PEM parsing. Because entries are
// looked up by PEM text, a rotated key simply misses the cache and gets parsed, with no
// invalidation step.
Result<TokenIssuer::IssuingKey> TokenIssuer::currentSigningKey() const {
  Result<std::optional<data::KeyPair>> row = db_.GetCurrentSigningKey();
  if (!row) {
    return Fail(row.error());
  }
  // The read itself succeeded but found no row, which is a separate failure from a database error.
  if (!*row) {
    return Fail("unable to get the current signing key: no key pair in state current");
  }
  // A reference into the row, which lives until the method returns. The next line moves only the
  // key identifier out of it, so the PEM text stays intact for the lookups below.
  const std::string& pem = (*row)->PrivateKeyPEM;
  IssuingKey key{{}, std::move((*row)->KeyIdentifier)};
  {
    // Held only for the search and the copy of the key, so that parsing does not block other
    // callers.
    std::lock_guard lock(keyCacheMutex_);
    const auto it = std::find_if(keyCache_.begin(), keyCache_.end(),
                                 [&pem](const auto& entry) { return entry.first == pem; });
    if (it != keyCache_.end()) {
      key.PrivateKey = it->second;
      return key;
    }
  }
  // Parsed outside the lock: two first requests may both parse, which is harmless.
  Result<security::RsaKey> parsed = security::ParsePrivateKeyPEM(pem);
  if (!parsed) {
    return Fail(parsed.error().Wrap("unable to parse private key from PEM"));
  }
  key.PrivateKey = *parsed;
  std::lock_guard lock(keyCacheMutex_);
  // Searched again because another thread may have added the same key while the lock was released;
  // without this a key could take up several of the few places.
  const bool cached = std::any_of(keyCache_.begin(), keyCache_.end(),
                                  [&pem](const auto& entry) { return entry.first == pem; });
  if (!cached) {
    if (keyCache_.size() >= kMaxCachedKeys) {
      // The front entry is the one added longest ago, however recently it was used. Dropping a key
      // still in use costs one more parse and nothing else.
      keyCache_.erase(keyCache_.begin());
    }
    keyCache_.emplace_back(pem, *parsed);
  }
  return key;
}

// Produces header.payload.signature, each part in base64url. The `what` argument only names the
// token in the error text.
Result<std::string> TokenIssuer::sign(const Json& claims, const IssuingKey& key,
                                      std::string_view what) const {
  Json header = Json::object();
  header["alg"] = "RS256";
  // The identifier comes from the same row as the private key, so a verifier that selects keys by
  // "kid" finds the matching public key.
  header["kid"] = key.KeyIdentifier;
  header["typ"] = "JWT";
  // The signature covers exactly this text, so the returned token must start with the same string;
  // serializing the JSON a second time could yield different bytes.
  const std::string input = security::Base64UrlEncode(DumpJson(header)) + "." +
                            security::Base64UrlEncode(DumpJson(claims));
  Result<std::string> signature = security::SignRS256(key.PrivateKey, input);
  if (!signature) {
    return Fail(signature.error().Wrap("unable to sign " + std::string(what)));
  }
  return input + "." + security::Base64UrlEncode(*signature);
}

Result<std::string> TokenIssuer::newJti() const {
  std::string jti = data::NewUuid(random_);
  // An empty identifier signals that the random source failed. Stopping here keeps tokens with a
  // blank "jti" from being signed or stored.
  if (jti.empty()) {
    return Fail("unable to generate a token identifier: the random source failed");
  }
  return jti;
}

// Derives the audience from the scope, then signs the shared user claims together with the access
// token's own. The returned Scope can hold more than the `scope` passed in, so callers should
// carry on with the returned one.
Result<TokenIssuer::SignedToken> TokenIssuer::generateAccessToken(const data::Settings& settings,
                                                                  const data::Code& code,
                                                                  std::string_view scope,
                                                                  std::int64_t now,
                                                                  const IssuingKey& key) const {
  std::vector<std::string> elements = scope_text::Split(scope);
  std::vector<std::string> audience;
  bool userInfoNeeded = false;
  for (const std::string& element : elements) {
    if (IsIdTokenScope(element)) {
      AddAudience(audience, kSystemResource);
      userInfoNeeded = true;
      // These elements need not have the resource:permission form, so they must skip the colon
      // check below.
      continue;
    }
    // Exactly one colon is required, and the part before it is the audience: "orders:read" adds
    // "orders", while "orders" and "orders:read:all" are refused.
    const std::size_t colon = element.find(':');
    if (colon == std::string::npos || element.find(':', colon + 1) != std::string::npos) {
      return Fail("invalid scope: " + element);
    }
    AddAudience(audience, std::string_view(element).substr(0, colon));
  }
  // Reached with an empty audience only when the scope has no elements, since each accepted
  // element adds one or finds it already there.
  if (audience.empty()) {
    return Fail("unable to generate an access token without an audience. scope: '" +
                std::string(scope) + "'");
  }
  // A token with an OpenID Connect scope also opens the userinfo endpoint.
  if (userInfoNeeded && !ContainsElement(elements, kUserInfoScope)) {
    elements.emplace_back(kUserInfoScope);
  }
  // Joined after the userinfo element may have been added, so the claim, the response and the
  // refresh token agree on it.
  const std::string tokenScope = scope_text::Join(elements);

  Result<std::string> jti = newJti();
  if (!jti) {
    return Fail(jti.error());
  }
  Json claims = UserTokenClaims(settings, code, now, *jti);
  claims["aud"] = AudienceClaim(audience);
  claims["typ"] = "Bearer";
  // RFC 9068 section 2.2: the client the token was issued to, for revocation and introspection.
  claims["client_id"] = code.Client.ClientIdentifier;
  claims["scope"] = tokenScope;
  // Profile claims need both the "openid" element and the client or server setting; the id token
  // gets them without consulting that setting.
  if (ContainsElement(elements, "openid") &&
      IncludeOpenIdConnectClaimsInAccessToken(settings, code.Client)) {
    addOpenIdConnectClaims(claims, code);
  }
  // Receives the final scope rather than the requested one, so it also sees an added userinfo
  // element.
  AddGroupAndAttributeClaims(claims, code.User, tokenScope, ClaimsFor::AccessToken);

  Result<std::string> token = sign(claims, key, "access_token");
  if (!token) {
    return Fail(token.error());
  }
  // The expiry and jti members stay at zero and empty because only refresh tokens fill them in.
  return SignedToken{std::move(*token), tokenScope, 0, {}};
}

// Does not check for "openid" itself; both callers do so before calling.
Result<std::string> TokenIssuer::generateIdToken(const data::Settings& settings,
                                                 const data::Code& code, std::string_view scope,
                                                 std::int64_t now, const IssuingKey& key) const {
  Result<std::string> jti = newJti();
  if (!jti) {
    return Fail(jti.error());
  }
  Json claims = UserTokenClaims(settings, code, now, *jti);
  // An id token is meant for the client that asked for it, so its audience is the client
  // identifier and not a resource from the scope.
  claims["aud"] = code.Client.ClientIdentifier;
  claims["typ"] = "ID";
  addOpenIdConnectClaims(claims, code);
  AddGroupAndAttributeClaims(claims, code.User, scope, ClaimsFor::IdToken);
  return sign(claims, key, "id_token");
}

// Works out the type and time limits, builds claims and a matching database record, signs, and
// only then saves. `presented` is null for the first token of a chain and otherwise the record
// being refreshed.
Result<TokenIssuer::SignedToken> TokenIssuer::generateRefreshToken(
    const data::Settings& settings, const data::Code& code, std::string_view scope,
    std::int64_t now, const IssuingKey& key, const data::RefreshToken* presented,
    bool spendCode) const {
  Result<std::string> jti = newJti();
  if (!jti) {
    return Fail(jti.error());
  }
  // The type follows from the scope of this very token and decides the limits, the claims and the
  // record fields below.
  const std::string_view type = scope_text::Contains(scope, "offline_access")
                                    ? kRefreshTokenTypeOffline
                                    : kRefreshTokenTypeRefresh;
  const bool offline = type == kRefreshTokenTypeOffline;

  Result<std::int64_t> expiration = getRefreshTokenExpiration(type, now, settings, code.Client);
  if (!expiration) {
    return Fail(expiration.error());
  }
  // Seconds since the epoch, not a duration. For a "Refresh" token it caps the expiry: at now
  // 10000 with an idle timeout of 1800 the idle end is 11800, but a session started at 4000 with a
  // maximum of 7200 ends at 11200, so "exp" is 11200.
  std::int64_t maxLifetime = 0;
  if (offline && presented != nullptr && presented->MaxLifetime) {
    // A chain of offline tokens never outlives the limit fixed for its first token.
    maxLifetime = UnixSeconds(*presented->MaxLifetime);
  } else {
    Result<std::int64_t> max =
        getRefreshTokenMaxLifetime(type, now, settings, code.Client, code.SessionIdentifier);
    if (!max) {
      return Fail(max.error());
    }
    maxLifetime = *max;
  }
  // An offline token's idle expiry is not capped: its maximum lifetime is a claim of its own.
  const std::int64_t exp = offline ? *expiration : std::min(*expiration, maxLifetime);

  Json claims = Json::object();
  claims["iss"] = settings.Issuer;
  claims["iat"] = now;
  claims["jti"] = *jti;
  // A refresh token comes back to this server, so the issuer is its own audience.
  claims["aud"] = settings.Issuer;
  claims["sub"] = code.User.Subject;
  claims["typ"] = std::string(type);
  // An offline token is not bound to a session: it carries its final limit instead of "sid", and
  // the record below likewise gets an empty session identifier.
  if (offline) {
    claims["offline_access_max_lifetime"] = maxLifetime;
  } else {
    claims["sid"] = code.SessionIdentifier;
  }
  claims["exp"] = exp;
  claims["scope"] = scope;

  data::RefreshToken record;
  record.CodeId = code.Id;
  record.RefreshTokenJti = *jti;
  // Links the chain: if A is refreshed to B and B to C, then C stores B as previous and A as
  // first. The first token names itself as first and has no previous one.
  if (presented != nullptr) {
    record.PreviousRefreshTokenJti = presented->RefreshTokenJti;
    record.FirstRefreshTokenJti = presented->FirstRefreshTokenJti;
  } else {
    record.FirstRefreshTokenJti = *jti;
  }
  record.SessionIdentifier = offline ? std::string() : code.SessionIdentifier;
  record.RefreshTokenType = std::string(type);
  record.Scope = std::string(scope);
  record.IssuedAt = FromUnixSeconds(now);
  record.ExpiresAt = FromUnixSeconds(exp);
  if (offline) {
    record.MaxLifetime = FromUnixSeconds(maxLifetime);
  }
  record.Revoked = false;

  // Signed before anything is written, so that a failed signature leaves the code unspent.
  Result<std::string> token = sign(claims, key, "refresh_token");
  if (!token) {
    return Fail(token.error());
  }
  if (spendCode) {
    Result<bool> spent = db_.SaveRefreshTokenSpendingCode(record, code.Id);
    if (!spent) {
      return Fail(spent.error());
    }
    // The call worked but the code was already spent, so the client gets invalid_grant, unlike the
    // database failure above.
    if (!*spent) {
      return FailValidation("invalid_grant", std::string(kCodeIsInvalid));
    }
  } else if (Status saved = db_.SaveRefreshToken(record); !saved) {
    return Fail(saved.error());
  }
  // The lifetime is counted from the shared issue time, so an "exp" of 11200 at now 10000 reports
  // 1200 seconds.
  return SignedToken{std::move(*token), std::string(scope), exp - now, *jti};
}

// Gives the idle limit as an absolute time. Only offline tokens can take it from the client, again
// when its value is positive; session-bound ones use the session idle timeout, and an unknown type
// is an error.
Result<std::int64_t> TokenIssuer::getRefreshTokenExpiration(std::string_view type, std::int64_t now,
                                                            const data::Settings& settings,
                                                            const data::Client& client) const {
  if (type == kRefreshTokenTypeOffline) {
    return now + (client.RefreshTokenOfflineIdleTimeoutInSeconds > 0
                      ? client.RefreshTokenOfflineIdleTimeoutInSeconds
                      : settings.RefreshTokenOfflineIdleTimeoutInSeconds);
  }
  if (type == kRefreshTokenTypeRefresh) {
    return now + settings.UserSessionIdleTimeoutInSeconds;
  }
  return Fail("invalid refresh token type: " + std::string(type));
}

// Gives the latest end as an absolute time. Offline tokens count from now, which is why the caller
// reuses a limit already stored for the chain instead of calling this again.
Result<std::int64_t> TokenIssuer::getRefreshTokenMaxLifetime(
    std::string_view type, std::int64_t now, const data::Settings& settings,
    const data::Client& client, const std::string& sessionIdentifier) const {
  if (type == kRefreshTokenTypeOffline) {
    return now + (client.RefreshTokenOfflineMaxLifetimeInSeconds > 0
                      ? client.RefreshTokenOfflineMaxLifetimeInSeconds
                      : settings.RefreshTokenOfflineMaxLifetimeInSeconds);
  }
  if (type == kRefreshTokenTypeRefresh) {
    Result<std::optional<data::UserSession>> session =
        db_.GetUserSessionRowBySessionIdentifier(sessionIdentifier);
    if (!session) {
      return Fail(session.error());
    }
    if (!*session) {
      return Fail("unable to issue refresh token: the user session does not exist");
    }
    // Counted from the start of the session rather than from now, so refreshing repeatedly cannot
    // stretch it.
    return UnixSeconds((*session)->Started) + settings.UserSessionMaxLifetimeInSeconds;
  }
  return Fail("invalid refresh token type: " + std::string(type));
}

void TokenIssuer::addOpenIdConnectClaims(Json& claims, const data::Code& code) const {
  // Governed by what the user granted with the code, whatever a refresh narrowed the scope to.
  AddStandardUserClaims(claims, code.User, code.Scope, baseUrl_);
}

// Any failure on the way returns an error without handing out the tokens already built.
Result<TokenResponse> TokenIssuer::GenerateTokenResponseForAuthCode(
    const data::Settings& settings, const GenerateTokenResponseForAuthCodeInput& input) const {
  const data::Code& code = input.Code;
  Result<IssuingKey> key = currentSigningKey();
  if (!key) {
    return Fail(key.error());
  }
  const std::int64_t now = UnixSeconds(clock_.Now());

  TokenResponse response;
  response.TokenType = "Bearer";
  response.ExpiresIn = UserTokenLifetime(settings, code.Client);

  Result<SignedToken> access = generateAccessToken(settings, code, code.Scope, now, *key);
  if (!access) {
    return Fail(access.error());
  }
  response.AccessToken = std::move(access->Token);
  response.Scope = access->Scope;

  // Without "openid" the IdToken member is left unset, and the parser skips an empty one.
  if (scope_text::Contains(code.Scope, "openid")) {
    Result<std::string> id = generateIdToken(settings, code, code.Scope, now, *key);
    if (!id) {
      return Fail(id.error());
    }
    response.IdToken = std::move(*id);
  }

  // Last, as it may spend the code: every token exists by then.
  Result<SignedToken> refresh =
      generateRefreshToken(settings, code, access->Scope, now, *key, nullptr, input.SpendCode);
  if (!refresh) {
    return Fail(refresh.error());
  }
  response.RefreshToken = std::move(refresh->Token);
  response.RefreshExpiresIn = refresh->ExpiresIn;
  return response;
}

Result<TokenResponse> TokenIssuer::GenerateTokenResponseForRefresh(
    const data::Settings& settings, const GenerateTokenForRefreshInput& input) const {
  const data::Code& code = input.Code;
  Result<IssuingKey> key = currentSigningKey();
  if (!key) {
    return Fail(key.error());
  }
  const std::int64_t now = UnixSeconds(clock_.Now());
  // Both choices are existing strings, so this binds a reference without copying; `input` and its
  // code must stay alive during the call.
  const std::string& scope = input.ScopeRequested.empty() ? code.Scope : input.ScopeRequested;

  TokenResponse response;
  response.TokenType = "Bearer";
  response.ExpiresIn = UserTokenLifetime(settings, code.Client);

  Result<SignedToken> access = generateAccessToken(settings, code, scope, now, *key);
  if (!access) {
    return Fail(access.error());
  }
  response.AccessToken = std::move(access->Token);
  response.Scope = access->Scope;

  // Tests the scope of this request, so a refresh that leaves out "openid" yields no id token even
  // if the code was granted it.
  if (scope_text::Contains(scope, "openid")) {
    Result<std::string> id = generateIdToken(settings, code, scope, now, *key);
    if (!id) {
      return Fail(id.error());
    }
    response.IdToken = std::move(*id);
  }

  // Passing the presented record continues its chain, and leaving out the last argument means the
  // code is not spent a second time.
  Result<SignedToken> refresh =
      generateRefreshToken(settings, code, access->Scope, now, *key, &input.RefreshToken);
  if (!refresh) {
    return Fail(refresh.error());
  }
  response.RefreshToken = std::move(refresh->Token);
  response.RefreshExpiresIn = refresh->ExpiresIn;
  // Written only once the new token is saved, so on failure the caller's string keeps its old
  // value.
  if (input.SavedRefreshTokenJti != nullptr) {
    *input.SavedRefreshTokenJti = refresh->Jti;
  }
  return response;
}

// Issues an access token for the client itself. No user or session is involved, so there is no id
// token, no refresh token and nothing to save.
Result<TokenResponse> TokenIssuer::GenerateTokenResponseForClientCred(
    const data::Settings& settings, const data::Client& client, std::string_view scope) const {
  Result<IssuingKey> key = currentSigningKey();
  if (!key) {
    return Fail(key.error());
  }
  const std::int64_t now = UnixSeconds(clock_.Now());

  // The scope was validated to hold only "resource:permission" elements.
  std::vector<std::string> audience;
  for (const std::string& element : scope_text::Split(scope)) {
    if (IsIdTokenScope(element)) {
      continue;
    }
    AddAudience(audience, std::string_view(element).substr(0, element.find(':')));
  }
  // Catches an empty scope as well as one made up solely of the elements skipped above.
  if (audience.empty()) {
    return Fail("unable to generate an access token without an audience. scope: '" +
                std::string(scope) + "'");
  }
  Result<std::string> jti = newJti();
  if (!jti) {
    return Fail(jti.error());
  }

  Json claims = Json::object();
  claims["iss"] = settings.Issuer;
  // With no user present, the client is both the subject and the "client_id".
  claims["sub"] = client.ClientIdentifier;
  claims["iat"] = now;
  claims["jti"] = *jti;
  claims["aud"] = AudienceClaim(audience);
  claims["typ"] = "Bearer";
  claims["client_id"] = client.ClientIdentifier;
  // Uses the server-wide lifetime, not the client's own value as user tokens do; ExpiresIn below
  // has to match it.
  claims["exp"] = now + settings.TokenExpirationInSeconds;
  // The scope goes in as received, without the userinfo element that user tokens may gain.
  claims["scope"] = scope;
  Result<std::string> token = sign(claims, *key, "access_token");
  if (!token) {
    return Fail(token.error());
  }

  TokenResponse response;
  response.AccessToken = std::move(*token);
  response.TokenType = "Bearer";
  response.ExpiresIn = settings.TokenExpirationInSeconds;
  response.Scope = std::string(scope);
  return response;
}

}  // namespace quillora::core
