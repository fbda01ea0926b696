// GET and POST /auth/pwd: the e-mail and password form of sign-in.
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/password_step.hpp"
#include "data/database.hpp"
#include "server/middleware.hpp"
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

void Server::handleAuthPwdGet(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !options_.database) {
    internalServerError(res, req, Error("unable to show the password page: no settings"));
    return;
  }
  auto context = getAuthContext(req);
  if (!context) {
    if (context.error().Is(core::ErrNoAuthContext)) {
      // No authorization in progress: the account page's guard starts a proper one.
      res.Redirect(config::GetBaseUrl() + "/account/profile", 302);
    } else {
      internalServerError(res, req, context.error());
    }
    return;
  }

  std::string email;
  if (const auto* sid = req.context.Get<std::string>(kSessionIdentifierKey); sid != nullptr) {
    auto userSession = options_.database->GetUserSessionBySessionIdentifier(*sid);
    if (!userSession) {
      internalServerError(res, req, userSession.error());
      return;
    }
    if (*userSession) {
      email = (*userSession)->User.Email;
    }
  }

  if (auto rendered =
          renderTemplate(res, req, kAuthLayout, kAuthPwdPage, PwdPageData(email, "", *settings));
      !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

void Server::handleAuthPwdPost(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !passwordAuthenticator_ || !sessionStore_) {
    internalServerError(res, req, Error("unable to sign in: the server is not fully configured"));
    return;
  }
  auto context = getAuthContext(req);
  if (!context) {
    internalServerError(res, req, context.error());
    return;
  }

  const std::string email = req.form.Get("email");
  auto outcome = passwordAuthenticator_->Authenticate(*context, email, req.form.Get("password"),
                                                      req.remoteAddr, req.Header("User-Agent"));
  if (!outcome) {
    internalServerError(res, req, outcome.error());
    return;
  }

  const std::string baseUrl = config::GetBaseUrl();
  if (outcome->next == core::PasswordStepOutcome::Next::ShowForm) {
    if (auto rendered = renderTemplate(res, req, kAuthLayout, kAuthPwdPage,
                                       PwdPageData(email, outcome->Error, *settings));
        !rendered) {
      internalServerError(res, req, rendered.error());
    }
    return;
  }
  // The password was right: the browser's session gets a new id before it carries the user.
  if (auto renewed = RenewSessionAfterSignIn(*sessionStore_, req, res); !renewed) {
    internalServerError(res, req, renewed.error());
    return;
  }
  switch (outcome->next) {
    case core::PasswordStepOutcome::Next::ShowForm:
      return;
    case core::PasswordStepOutcome::Next::OtpStep:
      if (auto saved = saveAuthContext(res, req, *context); !saved) {
        internalServerError(res, req, saved.error());
        return;
      }
      res.Redirect(baseUrl + "/auth/otp", 302);
      return;
    case core::PasswordStepOutcome::Next::ConsentStep:
      break;
  }

  if (auto linked =
          LinkUserSession(*sessionStore_, req, res, outcome->UserSession->SessionIdentifier);
      !linked) {
    internalServerError(res, req, linked.error());
    return;
  }
  if (auto saved = saveAuthContext(res, req, *context); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  res.Redirect(baseUrl + "/auth/consent", 302);
}

}  // namespace quillora::server
