// The one-time-password step of sign-in: enrolment with a QR code, or the check of a TOTP code,
// then a new user session and on to consent.
#include <chrono>
#include <string>
#include <utility>

#include "core/auth/auth_context.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/otp/otp_secret_generator.hpp"
#include "core/otp/otp_verifier.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kOTPPage = "/auth_otp.html";
constexpr std::string_view kOTPEnrollmentPage = "/auth_otp_enrollment.html";

std::string TextValue(const session::Session& s, std::string_view key) {
  const std::string* text = SessionText(s, key);
  return text ? *text : std::string();
}

// The user the password step identified; a context without one is a broken flow.
Result<data::User> LoadContextUser(data::Database& db, const core::AuthContext& context) {
  return Require(db.GetUserById(static_cast<data::Id>(context.UserId)), "user");
}

// The enrolment page shows the secret and its QR image; the code page shows neither.
render::Data OtpPageData(const std::string& image, const std::string& secret) {
  render::Data data;
  data.set("base64Image", image);
  data.set("secretKey", secret);
  return data;
}

}  // namespace

Status Server::handleAuthOtpGet(http::Request& req, http::Response& res) {
  if (!sessionStore_ || !options_.database || !otpSecretGenerator_) {
    return Fail("unable to get the session: no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  QUILLORA_TRY(const core::AuthContext context, getAuthContext(req));
  QUILLORA_TRY(const data::User user, LoadContextUser(*options_.database, context));
  session::Session& httpSession = loaded.session;
  render::Data data;
  std::string_view page = kOTPPage;
  if (user.OTPEnabled) {
    httpSession.values.erase(std::string(kOTPImageKey));
    httpSession.values.erase(std::string(kOTPSecretKey));
  } else {
    QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
    QUILLORA_TRY(const core::OTPSecret secret,
                 otpSecretGenerator_->GenerateOTPSecret(&user, *settings));
    httpSession.values[std::string(kOTPSecretKey)] = secret.SecretKey;
    httpSession.values[std::string(kOTPImageKey)] = secret.Base64Image;
    data = OtpPageData(secret.Base64Image, secret.SecretKey);
    page = kOTPEnrollmentPage;
  }
  data.set("csrfField", CsrfField(req));
  QUILLORA_CHECK(sessionStore_->Save(req, res, httpSession));
  return renderTemplate(res, req, kAuthLayout, page, std::move(data));
}

Status Server::handleAuthOtpPost(http::Request& req, http::Response& res) {
  if (!sessionStore_ || !options_.database || !otpVerifier_ || !userSessionService_) {
    return Fail("unable to get the session: no session store");
  }
  QUILLORA_TRY(core::AuthContext context, getAuthContext(req));
  session::Session& httpSession = sessionStore_->Get(req).session;
  const std::string pendingImage = TextValue(httpSession, kOTPImageKey);
  const std::string pendingSecret = TextValue(httpSession, kOTPSecretKey);
  data::Database& db = *options_.database;
  QUILLORA_TRY(data::User user, LoadContextUser(db, context));

  std::chrono::seconds wait(0);
  QUILLORA_TRY(const core::OTPStepOutcome outcome,
               otpVerifier_->VerifyOTPStepCode(user, pendingSecret, req.FormValue("otp"), &wait));
  if (outcome != core::OTPStepOutcome::Accepted) {
    std::string message(core::kIncorrectOTPCodeMessage);
    if (outcome == core::OTPStepOutcome::CodeRequired) {
      message = core::kOTPCodeRequiredMessage;
    } else if (outcome == core::OTPStepOutcome::UserDisabled) {
      message = core::kOTPAccountDisabledMessage;
    } else if (outcome == core::OTPStepOutcome::MustWait) {
      message = core::OTPWaitMessage(wait);
    }
    render::Data data;
    std::string_view page = kOTPPage;
    if (!pendingImage.empty() && !pendingSecret.empty()) {
      data = OtpPageData(pendingImage, pendingSecret);
      page = kOTPEnrollmentPage;
    }
    data.set("csrfField", CsrfField(req));
    data.set("error", message);
    return renderTemplate(res, req, kAuthLayout, page, std::move(data));
  }

  QUILLORA_TRY(const data::Client client,
               Require(db.GetClientByClientIdentifier(context.ClientId), "client"));
  QUILLORA_TRY(const data::AcrLevel target, core::GetTargetAcrLevel(context, client));
  const std::string methods =
      data::String(data::AuthMethod::Pwd) + " " + data::String(data::AuthMethod::Otp);
  QUILLORA_TRY(const data::UserSession userSession,
               userSessionService_->startNewUserSession(user.Id, client.Id, methods, target,
                                                        req.remoteAddr, req.Header("User-Agent")));
  // Signed in: the browser's session gets a new id before it carries the user.
  QUILLORA_CHECK(RenewSessionAfterSignIn(*sessionStore_, req, res));
  httpSession.values[std::string(kSessionIdentifierKey)] = userSession.SessionIdentifier;
  QUILLORA_CHECK(sessionStore_->Save(req, res, httpSession));

  context.AcrLevel = data::String(target);
  context.AuthMethods = methods;
  // The session's own instant: a later reading of the clock may fall in the next second, and
  // auth_time must not change when the session is reused for another authorization.
  context.AuthTime = userSession.AuthTime;
  context.AuthCompleted = true;
  QUILLORA_CHECK(saveAuthContext(res, req, context));
  RedirectToPath(res, "/auth/consent");
  return {};
}

}  // namespace quillora::server
