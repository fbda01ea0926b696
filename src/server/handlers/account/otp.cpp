// GET and POST /account/otp: enrolling an authenticator app for two-step verification, and
// removing it.
#include <string>
#include <string_view>
#include <utility>

#include "core/account/otp_enrolment_service.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kOtpPage = "/account_otp.html";
// Both enrolling and removing redirect here. The GET then reads the user again and shows whichever
// form matches the stored state.
constexpr std::string_view kOtpPath = "/account/otp";

// An enrolled user sees the removal form; otherwise the pending secret and its QR image.
render::Data PageData(bool otpEnabled, const std::string& image, const std::string& secret,
                      const std::string& error) {
  // Callers pass an empty image and secret when there is nothing to enrol, which is the case for a
  // user who already has two-step verification.
  render::Data data;
  data.set("otpEnabled", render::Data{otpEnabled});
  data.set("base64Image", TextOrFalse(image));
  data.set("secretKey", TextOrFalse(secret));
  data.set("error", TextOrFalse(error));
  return data;
}

// A missing key gives an empty string instead of a null pointer. The value is returned as a copy,
// so it stays valid after the key is erased from the session.
std::string SessionTextOrEmpty(const session::Session& s, std::string_view key) {
  const std::string* text = SessionText(s, key);
  return text ? *text : std::string();
}

}  // namespace

// The enrolled case comes before the check of the services: the removal form needs neither a
// session nor a new secret.
Status Server::handleAccountOtpGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (user.OTPEnabled) {
    return renderTemplate(res, req, kMenuLayout, kOtpPage, PageData(true, "", "", ""));
  }
  if (!sessionStore_ || !otpEnrolment_) {
    return Fail("unable to start the enrolment: no session store");
  }
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const core::OTPSecret secret, otpEnrolment_->NewPendingSecret(user, *settings));
  // This is a reference to the loaded session. The values set below must go into that object,
  // since it is the one handed to Save.
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  // Every visit replaces the pending secret, as the sign-in enrolment does.
  loaded.session.values[std::string(kOTPSecretKey)] = secret.SecretKey;
  loaded.session.values[std::string(kOTPImageKey)] = secret.Base64Image;
  // Saving comes before rendering. If it fails, the user gets an error and not a QR image whose
  // secret the next post could not find.
  QUILLORA_CHECK(sessionStore_->Save(req, res, loaded.session));
  return renderTemplate(res, req, kMenuLayout, kOtpPage,
                        PageData(false, secret.Base64Image, secret.SecretKey, ""));
}

// One route serves both actions. The stored OTPEnabled flag decides between them, not a field of
// the form.
Status Server::handleAccountOtpPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!sessionStore_ || !otpEnrolment_) {
    return Fail("unable to change the two-step verification: no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  const FormReader reader(req);
  const std::string password = reader.Text("password");
  if (user.OTPEnabled) {
    // Removal asks for the password alone. A refusal shows the removal form again, hence the true
    // flag and the empty image and secret.
    if (auto removed = otpEnrolment_->RemoveOTP(user, password); !removed) {
      return showFormAgain(res, req, kMenuLayout, kOtpPage, removed.error(),
                           [](const std::string& error) { return PageData(true, "", "", error); });
    }
    RedirectToPath(res, kOtpPath);
    return {};
  }

  // The pending secret comes from the session that the GET filled, not from the posted form, so
  // the browser cannot substitute another one. Both values are copied before anything is erased.
  const std::string pendingImage = SessionTextOrEmpty(loaded.session, kOTPImageKey);
  const std::string pendingSecret = SessionTextOrEmpty(loaded.session, kOTPSecretKey);
  if (auto enrolled = otpEnrolment_->EnrolOTP(user, password, pendingSecret, reader.Text("otp"),
                                              getLoggedInSubject(req));
      !enrolled) {
    // The image and the secret are shown again only as a pair. If the session has the secret but
    // no image, the page gets neither. A refusal leaves both keys in place, so the user can try
    // another code with the same QR image.
    const bool pending = !pendingImage.empty() && !pendingSecret.empty();
    return showFormAgain(res, req, kMenuLayout, kOtpPage, enrolled.error(),
                         [&](const std::string& error) {
                           return pending ? PageData(false, pendingImage, pendingSecret, error)
                                          : PageData(false, "", "", error);
                         });
  }
  // The secret now lives on the user alone.
  loaded.session.values.erase(std::string(kOTPSecretKey));
  // The image encodes the enrolment too, so it goes together with the secret. The save below is
  // what makes both removals last.
  loaded.session.values.erase(std::string(kOTPImageKey));
  QUILLORA_CHECK(sessionStore_->Save(req, res, loaded.session));
  RedirectToPath(res, kOtpPath);
  return {};
}

}  // namespace quillora::server
