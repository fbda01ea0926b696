// GET /auth/authorize: records the authorization request, validates it and sends the browser to
// the next sign-in step; errors go to the error page or back to the client.
#include <optional>
#include <string>

#include "core/auth/auth_context.hpp"
#include "core/auth/authorize_validator.hpp"
#include "core/auth/client_response.hpp"
#include "core/auth/login_manager.hpp"
#include "core/auth/user_session_service.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

// What a request with prompt=none is told when a page would have to be shown (OpenID Connect
// Core 1.0 section 3.1.2.6).
constexpr std::string_view kLoginRequired =
    "The user is not signed in, and prompt=none does not allow the sign-in page to be shown.";
constexpr std::string_view kInteractionRequired =
    "The requested authentication level needs a one-time password, and prompt=none does not "
    "allow it to be asked for.";

}  // namespace

Status Server::writeClientResponse(http::Response& res, http::Request& req,
                                   const core::ClientResponse& response) {
  if (response.IsRedirect()) {
    res.Redirect(response.Location, 302);
    return {};
  }
  // The page submits itself on load: an action such as javascript: would run on this origin.
  if (!core::IsSafeFormPostAction(response.FormAction)) {
    return Fail("unable to post the answer to the client: the redirect URI " + response.FormAction +
                " is not an address a form can be posted to");
  }
  render::Data data;
  data.set("redirectURI", response.FormAction);
  for (const auto& [name, value] : response.FormFields) {
    data.set(name, value);
  }
  return renderTemplate(res, req, "", "/form_post.html", std::move(data));
}

Status Server::redirToClientWithError(http::Response& res, http::Request& req,
                                      std::string_view code, std::string_view description,
                                      std::string_view responseMode, std::string_view redirectURI,
                                      std::string_view state) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  return writeClientResponse(res, req,
                             core::ErrorResponseForClient(redirectURI, responseMode, code,
                                                          description, state, settings->Issuer));
}

Status Server::showAuthError(http::Response& res, http::Request& req, std::string_view title,
                             const Error& err) {
  return showFormAgain(res, req, kNoMenuLayout, "/auth_error.html", err,
                       [title](const std::string& error) {
                         render::Data data;
                         data.set("title", std::string(title));
                         data.set("error", error);
                         return data;
                       });
}

Status Server::handleAuthorizeGet(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !authorizeValidator_ || !loginManager_ || !userSessionService_) {
    return Fail("unable to authorize: the server is not fully configured");
  }
  data::Database& db = *options_.database;

  core::AuthContext context;
  context.ClientId = req.query.Get("client_id");
  context.RedirectURI = req.query.Get("redirect_uri");
  context.ResponseType = req.query.Get("response_type");
  context.CodeChallengeMethod = req.query.Get("code_challenge_method");
  context.CodeChallenge = req.query.Get("code_challenge");
  context.ResponseMode = req.query.Get("response_mode");
  context.MaxAge = req.query.Get("max_age");
  context.RequestedAcrValues = req.query.Get("acr_values");
  context.State = req.query.Get("state");
  context.Nonce = req.query.Get("nonce");
  context.Prompt = req.query.Get("prompt");
  context.LoginHint = req.query.Get("login_hint");
  context.UserAgent = req.Header("User-Agent");
  context.IpAddress = req.remoteAddr;
  context.SetScope(req.query.Get("scope"));
  // Only a request that passed validation is stored; a refused one still ends whatever
  // authorization was in progress, so that no later sign-in step can complete a context the
  // browser was not sent here for.
  QUILLORA_CHECK(forgetAuthContext(res, req));

  if (auto checked = authorizeValidator_->ValidateClientAndRedirectURI(
          {req.requestId, context.ClientId, context.RedirectURI});
      !checked) {
    // The redirect URI is not trusted yet, so the user is told here instead of the client.
    return showAuthError(res, req, kUnableToAuthorize, checked.error());
  }

  const auto sendToClient = [&](const std::string& code, const std::string& description) {
    return redirToClientWithError(res, req, code, description, req.query.Get("response_mode"),
                                  req.query.Get("redirect_uri"), req.query.Get("state"));
  };
  // Refusals go back to the client; anything else is ours.
  const auto refused = [&](const Error& err) -> Status {
    if (!err.IsValidation()) {
      return Fail(err);
    }
    return sendToClient(err.AsValidation()->code, err.AsValidation()->description);
  };

  if (auto checked = core::AuthorizeValidator::ValidateRequest(
          {context.ResponseType, context.CodeChallengeMethod, context.CodeChallenge,
           context.ResponseMode, context.Prompt});
      !checked) {
    return refused(checked.error());
  }
  if (auto checked = authorizeValidator_->ValidateScopes(context.Scope); !checked) {
    return refused(checked.error());
  }

  std::string sessionIdentifier;
  if (const auto* sid = req.context.Get<std::string>(kSessionIdentifierKey)) {
    sessionIdentifier = *sid;
  }
  std::optional<data::UserSession> userSession;
  if (!sessionIdentifier.empty()) {
    QUILLORA_TRY(userSession, db.GetUserSessionBySessionIdentifier(sessionIdentifier));
  }

  QUILLORA_TRY(const data::Client client,
               Require(db.GetClientByClientIdentifier(context.ClientId), "client"));

  const auto saveAndRedirect = [&](std::string_view path) -> Status {
    QUILLORA_CHECK(saveAuthContext(res, req, context));
    RedirectToPath(res, path);
    return {};
  };

  // prompt=none: no page may be shown, so whatever needs one is an error for the client.
  // prompt=login: the password is asked for even when a session could be reused.
  const bool noPrompt = context.HasPrompt("none");
  if (context.HasPrompt("login") ||
      !loginManager_->HasValidUserSession(userSession, context.ParseRequestedMaxAge(), *settings,
                                          options_.clock->Now())) {
    if (noPrompt) {
      return sendToClient("login_required", std::string(kLoginRequired));
    }
    return saveAndRedirect("/auth/pwd");
  }

  const data::User& user = userSession->User;
  if (!user.Enabled) {
    log::LogAudit("user_disabled", {{"userId", static_cast<std::int64_t>(user.Id)}});
    return sendToClient("access_denied", "The user account is disabled.");
  }

  QUILLORA_TRY(const data::AcrLevel target, core::GetTargetAcrLevel(context, client));
  if (loginManager_->MustPerformOTPAuth(client, *userSession, target)) {
    if (noPrompt) {
      return sendToClient("interaction_required", std::string(kInteractionRequired));
    }
    context.UserId = userSession->UserId;
    return saveAndRedirect("/auth/otp");
  }

  context.UserId = userSession->UserId;
  QUILLORA_CHECK(context.SetAcrLevel(target, userSession));
  context.AuthMethods = userSession->AuthMethods;
  context.AuthTime = userSession->AuthTime;
  context.AuthCompleted = true;
  QUILLORA_CHECK(
      userSessionService_->bumpUserSession(sessionIdentifier, client.Id, req.remoteAddr));
  return saveAndRedirect("/auth/consent");
}

}  // namespace quillora::server
