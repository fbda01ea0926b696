// The token endpoint: exchanges authorization codes and refresh tokens for tokens and issues
// client-credentials access tokens; and the endpoints where a client revokes (RFC 7009) or
// introspects (RFC 7662) a token, with the same client authentication.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/token/token_response.hpp"
#include "core/token/token_revocation.hpp"
#include "core/token/token_service.hpp"
#include "data/entities.hpp"
#include "http/basic_auth.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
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

// The form parameters and the credentials of a Basic Authorization header.
core::ValidateTokenRequestInput TokenRequestInput(const http::Request& req,
                                                  const data::Settings* settings) {
  // RFC 6749 sections 2.3.1 and 3.2: the parameters come from the body only, never the query
  // string, where secrets and codes would end up in logs and browser histories.
  core::ValidateTokenRequestInput input;
  input.GrantType = req.form.Get("grant_type");
  input.Code = req.form.Get("code");
  input.RedirectURI = req.form.Get("redirect_uri");
  input.CodeVerifier = req.form.Get("code_verifier");
  input.ClientId = req.form.Get("client_id");
  input.ClientSecret = req.form.Get("client_secret");
  input.Scope = req.form.Get("scope");
  input.RefreshToken = req.form.Get("refresh_token");
  Result<std::optional<http::BasicCredentials>> basic =
      http::ParseBasicAuthorization(req.Header("Authorization"));
  if (!basic) {
    input.BasicCredentialsMalformed = true;
  } else if (*basic) {
    input.BasicCredentials = core::BasicClientCredentials{std::move((*basic)->ClientId),
                                                          std::move((*basic)->ClientSecret)};
  }
  input.Settings = settings;
  return input;
}

// A refusal of client credentials from the header answered 401 with a challenge; false for
// anything else, which the caller answers as OAuth error JSON.
bool SentHeaderAuthenticationFailure(http::Response& res, const core::TokenRequestError& failure) {
  const auto& refusal = failure.Cause.AsValidation();
  if (refusal && failure.ClientAuthenticationFailedViaHeader) {
    SendHeaderAuthenticationFailure(res, *refusal);
    return true;
  }
  return false;
}

core::PresentedTokenInput PresentedToken(const http::Request& req, const data::Settings* settings) {
  core::PresentedTokenInput input;
  input.Client = TokenRequestInput(req, settings);
  input.Token = req.form.Get("token");
  input.TokenTypeHint = req.form.Get("token_type_hint");
  return input;
}

}  // namespace

Status Server::handleTokenRevokePost(http::Request& req, http::Response& res) {
  if (!tokenRevocation_) {
    jsonError(res, req, Error("unable to revoke the token: no repository"));
    return {};
  }
  auto revoked = tokenRevocation_->RevokeToken(
      PresentedToken(req, req.context.Get<data::Settings>(kSettingsKey)));
  if (!revoked) {
    if (!SentHeaderAuthenticationFailure(res, revoked.error())) {
      jsonError(res, req, revoked.error().Cause);
    }
    return {};
  }
  // RFC 7009 section 2.2: success is the status alone, with an empty body.
  res.SetStatus(200);
  return {};
}

Status Server::handleTokenIntrospectPost(http::Request& req, http::Response& res) {
  if (!tokenRevocation_) {
    jsonError(res, req, Error("unable to introspect the token: no repository"));
    return {};
  }
  auto answer = tokenRevocation_->IntrospectToken(
      PresentedToken(req, req.context.Get<data::Settings>(kSettingsKey)));
  if (!answer) {
    if (!SentHeaderAuthenticationFailure(res, answer.error())) {
      jsonError(res, req, answer.error().Cause);
    }
    return {};
  }
  res.Send(200, "application/json", DumpJson(*answer) + "\n");
  return {};
}

Status Server::handleTokenPost(http::Request& req, http::Response& res) {
  if (!tokenService_) {
    jsonError(res, req, Error("unable to validate token request: no repository"));
    return {};
  }
  const core::ValidateTokenRequestInput input =
      TokenRequestInput(req, req.context.Get<data::Settings>(kSettingsKey));

  auto response = tokenService_->HandleTokenRequest(input, req.remoteAddr);
  if (!response) {
    const core::TokenRequestError& failure = response.error();
    const auto& refusal = failure.Cause.AsValidation();
    if (refusal && failure.ClientAuthenticationFailedViaHeader) {
      SendHeaderAuthenticationFailure(res, *refusal);
      return {};
    }
    if (failure.IssuanceFailed) {
      return Fail(failure.Cause);
    }
    jsonError(res, req, failure.Cause);
    return {};
  }
  SendTokenResponse(res, *response);
  return {};
}

}  // namespace quillora::server
