// The consent step: narrows the scope to what the user holds, asks for consent where needed,
// issues the authorization code and delivers it to the client.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/auth/auth_context.hpp"
#include "core/auth/authorize_validator.hpp"
#include "core/auth/client_response.hpp"
#include "core/consent/code_issuer.hpp"
#include "core/consent/consent_scopes.hpp"
#include "core/consent/consent_service.hpp"
#include "core/consent/permission_checker.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kUnexpectedContext = "authContext is missing or has an unexpected state";
// prompt=none and the consent page would have to be shown (OpenID Connect Core 1.0 section
// 3.1.2.6).
constexpr std::string_view kConsentRequired =
    "The user has not consented to the requested scopes, and prompt=none does not allow the "
    "consent page to be shown.";

render::Data ConsentPageData(const http::Request& req, const data::Client& client,
                             const std::vector<core::ScopeInfo>& rows) {
  render::Data scopes{render::Data::type::list};
  for (const core::ScopeInfo& row : rows) {
    render::Data item;
    item.set("Index", std::to_string(row.Index));
    item.set("Scope", row.Scope);
    item.set("Description", row.Description);
    item.set("AlreadyConsented", row.AlreadyConsented);
    scopes.push_back(item);
  }
  render::Data data;
  data.set("csrfField", CsrfField(req));
  data.set("clientIdentifier", client.ClientIdentifier);
  // An empty text would still open the section that prints " - description".
  if (!client.Description.empty()) {
    data.set("clientDescription", client.Description);
  }
  data.set("scopes", scopes);
  return data;
}

}  // namespace

Status Server::issueAuthCode(http::Response& res, http::Request& req, const data::Code& code,
                             std::string_view responseMode) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (auto written =
          writeClientResponse(res, req,
                              core::CodeResponseForClient(code.RedirectURI, responseMode, code.Code,
                                                          code.State, settings->Issuer));
      !written) {
    return Fail(written.error().Wrap("unable to execute template"));
  }
  return {};
}

// access_denied back to the client, in the mode the request asked for.
Status Server::denyToClient(http::Response& res, http::Request& req,
                            const core::AuthContext& context, std::string_view description) {
  return redirToClientWithError(res, req, "access_denied", description, context.ResponseMode,
                                context.RedirectURI, context.State);
}

// Creates the code for the finished context, forgets the context and hands the code over.
Status Server::finishAuthorization(http::Request& req, http::Response& res,
                                   const core::AuthContext& context) {
  // The client and its redirect URI are checked again against what is stored now, so that a
  // code only ever goes to an address the client has registered.
  if (!authorizeValidator_) {
    return Fail("unable to issue the code: no authorize validator");
  }
  if (Status checked = authorizeValidator_->ValidateClientAndRedirectURI(
          {req.requestId, context.ClientId, context.RedirectURI});
      !checked) {
    if (!checked.error().IsValidation()) {
      return Fail(checked.error());
    }
    QUILLORA_CHECK(clearAuthContext(res, req));
    return showAuthError(res, req, kUnableToAuthorize, checked.error());
  }
  const auto* sessionIdentifier = req.context.Get<std::string>(kSessionIdentifierKey);
  const core::CreateCodeInput input(context, sessionIdentifier ? *sessionIdentifier : "");
  QUILLORA_TRY(const data::Code code, codeIssuer_->CreateAuthCode(input));
  QUILLORA_CHECK(clearAuthContext(res, req));
  return issueAuthCode(res, req, code, context.ResponseMode);
}

// The context of an authorization whose sign-in is complete; anything else is a broken flow.
Result<core::AuthContext> Server::getCompletedAuthContext(http::Request& req) {
  auto context = getAuthContext(req);
  if (!context && !context.error().Is(core::ErrNoAuthContext)) {
    return Fail(context.error());
  }
  if (!context || !context->AuthCompleted) {
    return Fail(std::string(kUnexpectedContext));
  }
  if (!consentService_ || !codeIssuer_ || !permissionChecker_) {
    return Fail("unable to finish the authorization: the server has no repository");
  }
  return context;
}

Status Server::handleConsentGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(core::AuthContext context, getCompletedAuthContext(req));
  data::Database& db = *options_.database;
  QUILLORA_TRY(const data::User user,
               Require(db.GetUserById(static_cast<data::Id>(context.UserId)), "user"));
  if (!user.Enabled) {
    log::LogAudit("user_disabled", {{"userId", static_cast<std::int64_t>(user.Id)}});
    return denyToClient(res, req, context, core::kUserNotEnabledDescription);
  }

  QUILLORA_TRY(const std::string scope, core::filterOutScopesWhereUserIsNotAuthorized(
                                            context.Scope, user, *permissionChecker_));
  context.SetScope(scope);
  if (context.Scope.empty()) {
    return denyToClient(res, req, context, core::kNoAuthorizedScopeDescription);
  }
  QUILLORA_CHECK(saveAuthContext(res, req, context));

  QUILLORA_TRY(const data::Client client,
               Require(db.GetClientByClientIdentifier(context.ClientId), "client"));
  QUILLORA_TRY(const auto prompt, consentService_->GetConsentPrompt(client, user.Id, context.Scope,
                                                                    context.HasPrompt("consent")));
  if (prompt && context.HasPrompt("none")) {
    QUILLORA_CHECK(clearAuthContext(res, req));
    return redirToClientWithError(res, req, "consent_required", kConsentRequired,
                                  context.ResponseMode, context.RedirectURI, context.State);
  }
  if (prompt) {
    return renderTemplate(res, req, kAuthLayout, "/consent.html",
                          ConsentPageData(req, client, *prompt));
  }
  return finishAuthorization(req, res, context);
}

Status Server::handleConsentPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(core::AuthContext context, getCompletedAuthContext(req));
  data::Database& db = *options_.database;
  QUILLORA_TRY(const data::Client client,
               Require(db.GetClientByClientIdentifier(context.ClientId), "client"));
  QUILLORA_TRY(const data::User user,
               Require(db.GetUserById(static_cast<data::Id>(context.UserId)), "user"));
  QUILLORA_TRY(const auto consent, db.GetConsentByUserIdAndClientId(user.Id, client.Id));
  // The rows the page showed, so that "consent<i>" means the same scope as it did there.
  const std::vector<core::ScopeInfo> shown = core::buildScopeInfoArray(context.Scope, consent);
  const core::ConsentFormResult form = core::EvaluateConsentForm(
      shown, [&req](std::string_view name) { return req.FormValue(name); });
  switch (form.action) {
    case core::ConsentFormResult::Action::Ignore:
      return {};
    case core::ConsentFormResult::Action::Deny:
      return denyToClient(res, req, context, core::kNoConsentDescription);
    case core::ConsentFormResult::Action::Consent:
      break;
  }
  QUILLORA_TRY(const data::UserConsent saved,
               consentService_->SaveConsent(user.Id, client.Id, form.ConsentedScope));
  context.ConsentedScope = saved.Scope;
  return finishAuthorization(req, res, context);
}

}  // namespace quillora::server
