#include "core/token/token_service.hpp"

#include <cstdint>
#include <utility>

#include "common/metrics.hpp"
#include "data/database.hpp"
#include "log/log.hpp"

namespace quillora::core {

namespace {

std::int64_t AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

// After validation a refusal stays a refusal (a code or token spent meanwhile); anything else
// is a failure of the issuance.
tl::unexpected<TokenRequestError> AfterValidation(Error error) {
  const bool refusal = error.IsValidation();
  return tl::unexpected<TokenRequestError>(
      TokenRequestError{.Cause = std::move(error), .IssuanceFailed = !refusal});
}

}  // namespace

TokenRequestResult<TokenResponse> TokenService::HandleTokenRequest(
    const ValidateTokenRequestInput& input, std::string_view remoteAddress) const {
  auto validated = validator_.ValidateTokenRequest(input);
  if (!validated) {
    return tl::unexpected(std::move(validated.error()));
  }
  const ValidateTokenRequestResult& r = *validated;
  const data::Settings& settings = *input.Settings;  // validation fails without it

  if (input.GrantType == kGrantTypeAuthorizationCode) {
    auto response = issuer_.GenerateTokenResponseForAuthCode(
        settings, {.Code = *r.CodeEntity, .SpendCode = true});
    if (!response) {
      // Another exchange spent the code first: this one is its second use.
      if (response.error().IsValidation()) {
        if (Status revoked = validator_.RevokeTokensOfReplayedCode(*r.CodeEntity); !revoked) {
          return AfterValidation(std::move(revoked.error()));
        }
      }
      return AfterValidation(std::move(response.error()));
    }
    static metrics::Counter& issued = metrics::Std().tokensIssued.With({"authorization_code"});
    issued.Inc();
    log::LogAudit("token_issued_authorization_code_response",
                  {{"codeId", AuditId(r.CodeEntity->Id)}});
    return std::move(*response);
  }

  if (input.GrantType == kGrantTypeClientCredentials) {
    auto response = issuer_.GenerateTokenResponseForClientCred(settings, *r.Client, r.Scope);
    if (!response) {
      return AfterValidation(std::move(response.error()));
    }
    static metrics::Counter& issued = metrics::Std().tokensIssued.With({"client_credentials"});
    issued.Inc();
    log::LogAudit("token_issued_client_credentials_response",
                  {{"clientId", AuditId(r.Client->Id)}});
    return std::move(*response);
  }

  if (input.GrantType == kGrantTypeRefreshToken) {
    // Spending the presented token, saving its successor and bumping the session commit
    // together (a transaction that loses a write conflict runs again), so that no failure can
    // leave the client with a revoked token and no new one.
    bool reused = false;
    std::string successorJti;
    auto response = db_.InTransaction(
        "unable to refresh the tokens", [&](data::Connection&) -> Result<TokenResponse> {
          reused = false;
          successorJti.clear();
          Result<bool> spent = validator_.SpendRefreshToken(*r.RefreshToken);
          if (!spent) {
            return Fail(spent.error());
          }
          if (!*spent) {
            reused = true;
            return Fail("the refresh token was spent already");
          }
          auto issued = issuer_.GenerateTokenResponseForRefresh(
              settings,
              {*r.CodeEntity, r.Scope, *r.RefreshToken, &*r.RefreshTokenInfo, &successorJti});
          if (!issued) {
            return Fail(issued.error());
          }
          if (!r.RefreshToken->SessionIdentifier.empty()) {
            auto bumped = userSessions_.bumpUserSession(r.RefreshToken->SessionIdentifier,
                                                        r.CodeEntity->ClientId, remoteAddress);
            if (!bumped) {
              return Fail(bumped.error());
            }
          }
          return issued;
        });
    if (reused) {
      Status refused = validator_.RefuseReusedRefreshToken(*r.RefreshToken);
      return AfterValidation(refused ? Error("unable to refuse a reused refresh token")
                                     : std::move(refused.error()));
    }
    if (!response) {
      if (!successorJti.empty()) {
        // Failed after the successor was saved: the commit may have gone through all the same.
        validator_.NoteUnansweredRotation(*r.RefreshToken, successorJti);
      }
      return AfterValidation(std::move(response.error()));
    }
    static metrics::Counter& issued = metrics::Std().tokensIssued.With({"refresh_token"});
    issued.Inc();
    log::LogAudit("token_issued_refresh_token_response",
                  {{"codeId", AuditId(r.CodeEntity->Id)},
                   {"refreshTokenJti", r.RefreshToken->RefreshTokenJti}});
    return std::move(*response);
  }

  // The validator accepts no other grant type.
  return AfterValidation(Error("unable to issue tokens: unsupported grant type"));
}

}  // namespace quillora::core
