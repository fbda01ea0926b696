// The OpenID Connect userinfo endpoint: claims about the user a bearer access token names.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/config.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_revocation.hpp"
#include "core/token/user_claims.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kUserInfoScope = "authserver:userinfo";

constexpr std::string_view kInvalidTokenDescription =
    "Access to this resource is denied. Please provide a valid access token in the "
    "Authorization header and try again.";
constexpr std::string_view kInsufficientScopeDescription =
    "The access token is not authorized to access this resource. Ensure to include a valid "
    "OpenID Connect scope in your authorization request and try again.";

// RFC 7230 quoted-string: a quote or a backslash is preceded by a backslash.
std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// A refusal of the presented token, in the body and, per RFC 6750 section 3, in the
// WWW-Authenticate challenge.
void BearerError(http::Response& res, int status, std::string_view error,
                 std::string_view description) {
  res.Header().Set("WWW-Authenticate", "Bearer error=" + QuotedString(error) +
                                           ", error_description=" + QuotedString(description));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = error;
  body["error_description"] = description;
  res.Send(status, "application/json", DumpJson(body) + "\n");
}

void ServerError(http::Response& res, std::string_view description) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = "server_error";
  body["error_description"] = description;
  res.Send(500, "application/json", DumpJson(body) + "\n");
}

nlohmann::json BuildClaims(const core::JwtToken& token, const data::User& user,
                           std::string_view baseUrl) {
  nlohmann::json claims = nlohmann::json::object();  // members in ascending key order
  claims["sub"] = user.Subject;
  const std::string scope = token.GetStringClaim("scope");
  core::AddStandardUserClaims(claims, user, scope, baseUrl);
  core::AddGroupAndAttributeClaims(claims, user, scope, core::ClaimsFor::IdToken);
  return claims;
}

}  // namespace

Status Server::handleUserInfoGetPost(http::Request& req, http::Response& res) {
  if (!req.context.Has(kJwtInfoKey)) {
    BearerError(res, 401, "invalid_token", kInvalidTokenDescription);
    return {};
  }
  // The error page reads "JwtInfo" as the console's token set, so the bearer token is taken
  // out of the context: left there, it would stop that page from rendering.
  const auto* found = req.context.Get<core::JwtToken>(kJwtInfoKey);
  if (found == nullptr) {
    req.context.Erase(kJwtInfoKey);
    return Fail("unable to cast the context value to JwtInfo");
  }
  const core::JwtToken token = *found;
  req.context.Erase(kJwtInfoKey);
  // Only an access token opens this endpoint (a refresh token carries a scope claim too), and
  // not one its client has revoked.
  if (token.GetStringClaim("typ") != core::kAccessTokenType) {
    BearerError(res, 401, "invalid_token", kInvalidTokenDescription);
    return {};
  }
  if (!tokenRevocation_) {
    return Fail("unable to check the access token: no repository");
  }
  // The user is read with the deny-list check; the refusals keep their order.
  QUILLORA_TRY(const auto read, tokenRevocation_->ReadAccessTokenUser(token));
  if (read.revoked) {
    BearerError(res, 401, "invalid_token", kInvalidTokenDescription);
    return {};
  }
  if (!token.HasScope(kUserInfoScope)) {
    BearerError(res, 403, "insufficient_scope", kInsufficientScopeDescription);
    return {};
  }
  if (token.GetStringClaim("sub").empty()) {
    return Fail("unable to get the sub claim from the access token");
  }
  const auto& user = read.user;
  if (!user) {
    ServerError(res, "The user could not be found.");
    return {};
  }
  if (!user->Enabled) {
    log::LogAudit("user_disabled", {{"userId", static_cast<std::int64_t>(user->Id)}});
    ServerError(res, "The user account is disabled.");
    return {};
  }
  SendJson(res, BuildClaims(token, *user, config::GetBaseUrl()));
  return {};
}

}  // namespace quillora::server
