// The one-time-password step of sign-in: enrolment with a QR code, or the check of a TOTP code,
// then a new user session and on to consent.
#include <chrono>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/otp/otp_secret_generator.hpp"
#include "core/otp/otp_verifier.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "server/middleware.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

// HTTP session keys of the enrolment in progress: the secret shown and its QR image.
constexpr std::string_view kOTPSecretKey = "OTPSecret";
constexpr std::string_view kOTPImageKey = "OTPImage";

constexpr std::string_view kOTPPage = "/auth_otp.html";
constexpr std::string_view kOTPEnrollmentPage = "/auth_otp_enrollment.html";

std::string TextValue(const session::Session& s, std::string_view key) {
  const auto it = s.values.find(std::string(key));
  if (it == s.values.end()) {
    return {};
  }
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

// The user the password step identified; a context without one is a broken flow.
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

}  // namespace

void Server::handleAuthOtpGet(http::Request& req, http::Response& res) {
  if (!sessionStore_ || !options_.database) {
    internalServerError(res, req, Error("unable to get the session: no session store"));
    return;
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  auto context = getAuthContext(req);
  if (!context) {
    internalServerError(res, req, context.error());
    return;
  }
  auto user = LoadContextUser(*options_.database, *context);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }
  session::Session& httpSession = loaded.session;
  render::Data data;
  data.set("csrfField", CsrfField(req));
  std::string_view page = kOTPPage;
  if (user->OTPEnabled) {
    httpSession.values.erase(std::string(kOTPImageKey));
    httpSession.values.erase(std::string(kOTPSecretKey));
  } else {
    const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
    if (settings == nullptr) {
      internalServerError(res, req, Error("unable to get the settings from the request context"));
      return;
    }
    auto secret = core::OTPSecretGenerator(*options_.random).GenerateOTPSecret(&*user, *settings);
    if (!secret) {
      internalServerError(res, req, secret.error());
      return;
    }
    httpSession.values[std::string(kOTPSecretKey)] = secret->SecretKey;
    httpSession.values[std::string(kOTPImageKey)] = secret->Base64Image;
    data.set("base64Image", secret->Base64Image);
    data.set("secretKey", secret->SecretKey);
    page = kOTPEnrollmentPage;
  }
  if (auto saved = sessionStore_->Save(req, res, httpSession); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  if (auto rendered = renderTemplate(res, req, kAuthLayout, page, std::move(data)); !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

void Server::handleAuthOtpPost(http::Request& req, http::Response& res) {
  if (!sessionStore_ || !options_.database) {
    internalServerError(res, req, Error("unable to get the session: no session store"));
    return;
  }
  auto context = getAuthContext(req);
  if (!context) {
    internalServerError(res, req, context.error());
    return;
  }
  session::Session& httpSession = sessionStore_->Get(req).session;
  const std::string pendingImage = TextValue(httpSession, kOTPImageKey);
  const std::string pendingSecret = TextValue(httpSession, kOTPSecretKey);
  auto user = LoadContextUser(*options_.database, *context);
  if (!user) {
    internalServerError(res, req, user.error());
    return;
  }

  data::Database& db = *options_.database;
  const Clock& clock = *options_.clock;
  std::chrono::seconds wait(0);
  auto outcome = core::OTPVerifier(db, clock).VerifyOTPStepCode(*user, pendingSecret,
                                                                req.FormValue("otp"), &wait);
  if (!outcome) {
    internalServerError(res, req, outcome.error());
    return;
  }
  if (*outcome != core::OTPStepOutcome::Accepted) {
    std::string message(core::kIncorrectOTPCodeMessage);
    if (*outcome == core::OTPStepOutcome::CodeRequired) {
      message = core::kOTPCodeRequiredMessage;
    } else if (*outcome == core::OTPStepOutcome::UserDisabled) {
      message = core::kOTPAccountDisabledMessage;
    } else if (*outcome == core::OTPStepOutcome::MustWait) {
      message = core::OTPWaitMessage(wait);
    }
    render::Data data;
    data.set("csrfField", CsrfField(req));
    data.set("error", message);
    std::string_view page = kOTPPage;
    if (!pendingImage.empty() && !pendingSecret.empty()) {
      data.set("base64Image", pendingImage);
      data.set("secretKey", pendingSecret);
      page = kOTPEnrollmentPage;
    }
    if (auto rendered = renderTemplate(res, req, kAuthLayout, page, std::move(data)); !rendered) {
      internalServerError(res, req, rendered.error());
    }
    return;
  }

  auto client = db.GetClientByClientIdentifier(context->ClientId);
  if (!client) {
    internalServerError(res, req, client.error());
    return;
  }
  if (!*client) {
    internalServerError(res, req, Error("client not found"));
    return;
  }
  auto target = core::GetTargetAcrLevel(*context, **client);
  if (!target) {
    internalServerError(res, req, target.error());
    return;
  }
  const std::string methods =
      data::String(data::AuthMethod::Pwd) + " " + data::String(data::AuthMethod::Otp);
  if (!userSessionService_) {
    internalServerError(res, req, Error("unable to start the user session: no session service"));
    return;
  }
  auto userSession = userSessionService_->startNewUserSession(
      user->Id, (*client)->Id, methods, *target, req.remoteAddr, req.Header("User-Agent"));
  if (!userSession) {
    internalServerError(res, req, userSession.error());
    return;
  }
  // Signed in: the browser's session gets a new id before it carries the user.
  if (auto renewed = RenewSessionAfterSignIn(*sessionStore_, req, res); !renewed) {
    internalServerError(res, req, renewed.error());
    return;
  }
  httpSession.values[std::string(kSessionIdentifierKey)] = userSession->SessionIdentifier;
  if (auto saved = sessionStore_->Save(req, res, httpSession); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }

  context->AcrLevel = data::String(*target);
  context->AuthMethods = methods;
  // The session's own instant: a later reading of the clock may fall in the next second, and
  // auth_time must not change when the session is reused for another authorization.
  context->AuthTime = userSession->AuthTime;
  context->AuthCompleted = true;
  if (auto saved = saveAuthContext(res, req, *context); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  res.Redirect(config::GetBaseUrl() + "/auth/consent", 302);
}

}  // namespace quillora::server
