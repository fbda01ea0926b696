// GET and POST /auth/pwd: the e-mail and password form of sign-in.
#include <optional>
#include <string>

#include "core/auth/auth_context.hpp"
#include "core/auth/password_step.hpp"
#include "data/database.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kAuthPwdPage = "/auth_pwd.html";

render::Data PwdPageData(const std::string& email, const std::string& error,
                         const data::Settings& settings) {
  render::Data data;
  if (!email.empty()) {
    data.set("email", email);
  }
  if (!error.empty()) {
    data.set("error", error);
  }
  data.set("smtpEnabled", render::Data{settings.SMTPEnabled});
  return data;
}

// Links the browser to the user session it has just signed in with, replacing any earlier link.
Status LinkUserSession(const HttpSessionStore& sessions, http::Request& req, http::Response& res,
                       const std::string& sessionIdentifier) {
  session::LoadedSession& loaded = sessions.Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  loaded.session.values[std::string(kSessionIdentifierKey)] = sessionIdentifier;
  return sessions.Save(req, res, loaded.session);
}

}  // namespace

Status Server::handleAuthPwdGet(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !options_.database) {
    return Fail("unable to show the password page: no settings");
  }
  auto context = getAuthContext(req);
  if (!context) {
    if (!context.error().Is(core::ErrNoAuthContext)) {
      return Fail(context.error());
    }
    // No authorization in progress: the account page's guard starts a proper one.
    RedirectToPath(res, "/account/profile");
    return {};
  }

  // login_hint names the account the client expects (OpenID Connect Core 1.0 section
  // 3.1.2.1); without one, the address of the session's user.
  std::string email = context->LoginHint;
  if (const auto* sid = req.context.Get<std::string>(kSessionIdentifierKey);
      sid != nullptr && email.empty()) {
    QUILLORA_TRY(const auto userSession,
                 options_.database->GetUserSessionBySessionIdentifier(*sid));
    if (userSession) {
      email = userSession->User.Email;
    }
  }
  return renderTemplate(res, req, kAuthLayout, kAuthPwdPage, PwdPageData(email, "", *settings));
}

Status Server::handleAuthPwdPost(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !passwordAuthenticator_ || !sessionStore_) {
    return Fail("unable to sign in: the server is not fully configured");
  }
  QUILLORA_TRY(core::AuthContext context, getAuthContext(req));

  const FormReader form(req);
  const std::string email = form.Text("email");
  QUILLORA_TRY(const core::PasswordStepOutcome outcome,
               passwordAuthenticator_->Authenticate(context, email, form.Text("password"),
                                                    req.remoteAddr, req.Header("User-Agent")));

  if (outcome.next == core::PasswordStepOutcome::Next::ShowForm) {
    return renderTemplate(res, req, kAuthLayout, kAuthPwdPage,
                          PwdPageData(email, outcome.Error, *settings));
  }
  // The password was right: the browser's session gets a new id before it carries the user.
  QUILLORA_CHECK(RenewSessionAfterSignIn(*sessionStore_, req, res));
  switch (outcome.next) {
    case core::PasswordStepOutcome::Next::ShowForm:
      return {};
    case core::PasswordStepOutcome::Next::OtpStep:
      QUILLORA_CHECK(saveAuthContext(res, req, context));
      RedirectToPath(res, "/auth/otp");
      return {};
    case core::PasswordStepOutcome::Next::ConsentStep:
      break;
  }

  QUILLORA_CHECK(LinkUserSession(*sessionStore_, req, res, outcome.UserSession->SessionIdentifier));
  QUILLORA_CHECK(saveAuthContext(res, req, context));
  RedirectToPath(res, "/auth/consent");
  return {};
}

}  // namespace quillora::server
