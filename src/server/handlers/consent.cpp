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
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kUnexpectedContext = "authContext is missing or has an unexpected state";

Result<data::User> LoadContextUser(data::Database& db, const core::AuthContext& context) {
  auto user = db.GetUserById(static_cast<data::Id>(context.UserId));
  if (!user) {
    return Fail(user.error());
  }
  if (!*user) {
    return Fail("unable to load the user of the authorization: user not found");
  }
  return std::move(**user);
}

Result<data::Client> LoadContextClient(data::Database& db, const core::AuthContext& context) {
  auto client = db.GetClientByClientIdentifier(context.ClientId);
  if (!client) {
    return Fail(client.error());
  }
  if (!*client) {
    return Fail("client not found");
  }
  return std::move(**client);
}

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
  if (auto written = writeClientResponse(
          res, req,
          core::CodeResponseForClient(code.RedirectURI, responseMode, code.Code, code.State));
      !written) {
    return Fail(written.error().Wrap("unable to execute template"));
  }
  return {};
}

// access_denied back to the client, in the mode the request asked for.
void Server::denyToClient(http::Response& res, http::Request& req, const core::AuthContext& context,
                          std::string_view description) {
  if (auto sent = redirToClientWithError(res, req, "access_denied", description,
                                         context.ResponseMode, context.RedirectURI, context.State);
      !sent) {
    internalServerError(res, req, sent.error());
  }
}

// Creates the code for the finished context, forgets the context and hands the code over.
void Server::finishAuthorization(http::Request& req, http::Response& res,
                                 const core::AuthContext& context) {
  // The client and its redirect URI are checked again against what is stored now, so that a
  // code only ever goes to an address the client has registered.
  if (!authorizeValidator_) {
    internalServerError(res, req, Error("unable to issue the code: no authorize validator"));
    return;
  }
  Status checked = authorizeValidator_->ValidateClientAndRedirectURI(
      {req.requestId, context.ClientId, context.RedirectURI});
  if (!checked) {
    if (!checked.error().IsValidation()) {
      internalServerError(res, req, checked.error());
      return;
    }
    if (auto cleared = clearAuthContext(res, req); !cleared) {
      internalServerError(res, req, cleared.error());
      return;
    }
    render::Data data;
    data.set("title", "Unable to authorize");
    data.set("error", checked.error().AsValidation()->description);
    if (auto rendered = renderTemplate(res, req, kNoMenuLayout, "/auth_error.html", data);
        !rendered) {
      internalServerError(res, req, rendered.error());
    }
    return;
  }
  const auto* sessionIdentifier = req.context.Get<std::string>(kSessionIdentifierKey);
  const core::CreateCodeInput input(context, sessionIdentifier ? *sessionIdentifier : "");
  auto code = core::CodeIssuer(*options_.database, *options_.random).CreateAuthCode(input);
  if (!code) {
    internalServerError(res, req, code.error());
    return;
  }
  if (auto cleared = clearAuthContext(res, req); !cleared) {
    internalServerError(res, req, cleared.error());
    return;
  }
  if (auto sent = issueAuthCode(res, req, *code, context.ResponseMode); !sent) {
    internalServerError(res, req, sent.error());
  }
}

void Server::handleConsentGet(http::Request& req, http::Response& res) {
  auto context = getAuthContext(req);
  if (!context && !context.error().Is(core::ErrNoAuthContext)) {
    internalServerError(res, req, context.error());
    return;
  }
  if (!context || !context->AuthCompleted) {
    internalServerError(res, req, Error(std::string(kUnexpectedContext)));
    return;
  }
  data::Database& db = *options_.database;
  auto user = LoadContextUser(db, *context);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  if (!user->Enabled) {
    log::LogAudit("user_disabled", {{"userId", static_cast<std::int64_t>(user->Id)}});
    denyToClient(res, req, *context, core::kUserNotEnabledDescription);
    return;
  }

  auto scope = core::filterOutScopesWhereUserIsNotAuthorized(context->Scope, *user,
                                                             core::PermissionChecker(db));
  if (!scope) {
    internalServerError(res, req, scope.error());
    return;
  }
  context->SetScope(*scope);
  if (context->Scope.empty()) {
    denyToClient(res, req, *context, core::kNoAuthorizedScopeDescription);
    return;
  }
  if (auto saved = saveAuthContext(res, req, *context); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }

  auto client = LoadContextClient(db, *context);
  if (!client) {
    internalServerError(res, req, client.error());
    return;
  }
  auto prompt =
      core::ConsentService(db, *options_.clock).GetConsentPrompt(*client, user->Id, context->Scope);
  if (!prompt) {
    internalServerError(res, req, prompt.error());
    return;
  }
  if (*prompt) {
    if (auto rendered = renderTemplate(res, req, kAuthLayout, "/consent.html",
                                       ConsentPageData(req, *client, **prompt));
        !rendered) {
      internalServerError(res, req, rendered.error());
    }
    return;
  }
  finishAuthorization(req, res, *context);
}

void Server::handleConsentPost(http::Request& req, http::Response& res) {
  auto context = getAuthContext(req);
  if (!context && !context.error().Is(core::ErrNoAuthContext)) {
    internalServerError(res, req, context.error());
    return;
  }
  if (!context || !context->AuthCompleted) {
    internalServerError(res, req, Error(std::string(kUnexpectedContext)));
    return;
  }
  data::Database& db = *options_.database;
  auto client = LoadContextClient(db, *context);
  if (!client) {
    internalServerError(res, req, client.error());
    return;
  }
  auto user = LoadContextUser(db, *context);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  auto consent = db.GetConsentByUserIdAndClientId(user->Id, client->Id);
  if (!consent) {
    internalServerError(res, req, consent.error());
    return;
  }
  // The rows the page showed, so that "consent<i>" means the same scope as it did there.
  const std::vector<core::ScopeInfo> shown = core::buildScopeInfoArray(context->Scope, *consent);
  const core::ConsentFormResult form = core::EvaluateConsentForm(
      shown, [&req](std::string_view name) { return req.FormValue(name); });
  switch (form.action) {
    case core::ConsentFormResult::Action::Ignore:
      return;
    case core::ConsentFormResult::Action::Deny:
      denyToClient(res, req, *context, core::kNoConsentDescription);
      return;
    case core::ConsentFormResult::Action::Consent:
      break;
  }
  auto saved = core::ConsentService(db, *options_.clock)
                   .SaveConsent(user->Id, client->Id, form.ConsentedScope);
  if (!saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  context->ConsentedScope = saved->Scope;
  finishAuthorization(req, res, *context);
}

}  // namespace quillora::server
