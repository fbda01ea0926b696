// The token endpoint: exchanges authorization codes and refresh tokens for tokens and issues
// client-credentials access tokens.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_response.hpp"
#include "core/token/token_validator.hpp"
#include "data/entities.hpp"
#include "http/basic_auth.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// The challenge that goes with a 401 answer to a client that failed to authenticate through the
// Authorization header (RFC 6749 section 5.2).
constexpr std::string_view kBasicAuthenticateChallenge = "Basic realm=\"quillora\"";

// RFC 6749 section 5.1: token responses must not be cached.
void SendTokenResponse(http::Response& res, const core::TokenResponse& response) {
  res.Header().Set("Cache-Control", "no-store");
  res.Header().Set("Pragma", "no-cache");
  res.Send(200, "application/json", DumpJson(core::TokenResponseToJson(response)) + "\n");
}

// RFC 6749 section 5.2: a client that tried to authenticate through the Authorization header
// is answered 401 with a challenge for the scheme it used.
void SendHeaderAuthenticationFailure(http::Response& res, const ValidationError& refusal) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = refusal.code;
  body["error_description"] = refusal.description;
  res.Header().Set("WWW-Authenticate", std::string(kBasicAuthenticateChallenge));
  res.Send(401, "application/json", DumpJson(body) + "\n");
}

std::int64_t AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

}  // namespace

void Server::handleTokenPost(http::Request& req, http::Response& res) {
  if (!tokenValidator_ || !tokenIssuer_ || !userSessionService_) {
    jsonError(res, req, Error("unable to validate token request: no repository"));
    return;
  }
  const data::Settings* settings = req.context.Get<data::Settings>(kSettingsKey);

  core::ValidateTokenRequestInput input;
  input.GrantType = req.FormValue("grant_type");
  input.Code = req.FormValue("code");
  input.RedirectURI = req.FormValue("redirect_uri");
  input.CodeVerifier = req.FormValue("code_verifier");
  input.ClientId = req.FormValue("client_id");
  input.ClientSecret = req.FormValue("client_secret");
  input.Scope = req.FormValue("scope");
  input.RefreshToken = req.FormValue("refresh_token");
  Result<std::optional<http::BasicCredentials>> basic =
      http::ParseBasicAuthorization(req.Header("Authorization"));
  if (!basic) {
    input.BasicCredentialsMalformed = true;
  } else if (*basic) {
    input.BasicCredentials = core::BasicClientCredentials{std::move((*basic)->ClientId),
                                                          std::move((*basic)->ClientSecret)};
  }
  input.Settings = settings;

  auto validated = tokenValidator_->ValidateTokenRequest(input);
  if (!validated) {
    const core::TokenRequestError& failure = validated.error();
    const auto& refusal = failure.Cause.AsValidation();
    if (refusal && failure.ClientAuthenticationFailedViaHeader) {
      SendHeaderAuthenticationFailure(res, *refusal);
      return;
    }
    jsonError(res, req, failure.Cause);
    return;
  }
  core::ValidateTokenRequestResult& r = *validated;

  if (input.GrantType == core::kGrantTypeAuthorizationCode) {
    // The code is spent with the last write of the issuance, so that a failed issuance leaves
    // it usable. Of concurrent exchanges one wins; the tokens minted for the others are dropped
    // unseen.
    auto response = tokenIssuer_->GenerateTokenResponseForAuthCode(
        *settings, {.Code = *r.CodeEntity, .SpendCode = true});
    if (!response) {
      if (response.error().IsValidation()) {
        jsonError(res, req, response.error());
      } else {
        internalServerError(res, req, response.error());
      }
      return;
    }
    log::LogAudit("token_issued_authorization_code_response",
                  {{"codeId", AuditId(r.CodeEntity->Id)}});
    SendTokenResponse(res, *response);
    return;
  }

  if (input.GrantType == core::kGrantTypeClientCredentials) {
    auto response = tokenIssuer_->GenerateTokenResponseForClientCred(*settings, *r.Client, r.Scope);
    if (!response) {
      internalServerError(res, req, response.error());
      return;
    }
    log::LogAudit("token_issued_client_credentials_response",
                  {{"clientId", AuditId(r.Client->Id)}});
    SendTokenResponse(res, *response);
    return;
  }

  if (input.GrantType == core::kGrantTypeRefreshToken) {
    // Revoked before minting: a token presented twice at once yields one new set, not two.
    if (Status consumed = tokenValidator_->ConsumeRefreshToken(*r.RefreshToken); !consumed) {
      if (consumed.error().IsValidation()) {
        jsonError(res, req, consumed.error());
      } else {
        internalServerError(res, req, consumed.error());
      }
      return;
    }
    auto response = tokenIssuer_->GenerateTokenResponseForRefresh(
        *settings, {*r.CodeEntity, r.Scope, *r.RefreshToken, &*r.RefreshTokenInfo});
    if (!response) {
      internalServerError(res, req, response.error());
      return;
    }
    if (!r.RefreshToken->SessionIdentifier.empty()) {
      auto bumped = userSessionService_->bumpUserSession(r.RefreshToken->SessionIdentifier,
                                                         r.CodeEntity->ClientId, req.remoteAddr);
      if (!bumped) {
        internalServerError(res, req, bumped.error());
        return;
      }
    }
    log::LogAudit("token_issued_refresh_token_response",
                  {{"codeId", AuditId(r.CodeEntity->Id)},
                   {"refreshTokenJti", r.RefreshToken->RefreshTokenJti}});
    SendTokenResponse(res, *response);
    return;
  }

  // The validator accepts no other grant type.
  internalServerError(res, req, Error("unable to issue tokens: unsupported grant type"));
}

}  // namespace quillora::server
