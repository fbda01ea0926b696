// GET and POST /forgot-password and /reset-password: the reset link sent by e-mail and the new
// password set through it.
#include <string>

#include "core/account/password_reset_service.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/templated_email.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kForgotPasswordPage = "/forgot_password.html";
constexpr std::string_view kResetPasswordPage = "/reset_password.html";

// An empty error stands for no error, so the callers use the two arguments as alternatives: a
// fresh form has neither, a refusal only the error, a sent link only the flag.
render::Data ForgotPageData(bool linkSent, const std::string& error) {
  render::Data data;
  data.set("linkSent", render::Data{linkSent});
  data.set("error", TextOrFalse(error));
  return data;
}

// Three outcomes share this page: a bad link sets codeInvalidOrExpired, a refused post sets error,
// and a finished reset sets passwordReset. The handlers below set at most one of them at a time.
render::Data ResetPageData(bool codeInvalidOrExpired, bool passwordReset,
                           const std::string& error) {
  render::Data data;
  data.set("codeInvalidOrExpired", render::Data{codeInvalidOrExpired});
  data.set("passwordReset", render::Data{passwordReset});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleForgotPasswordGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kAuthLayout, kForgotPasswordPage, ForgotPageData(false, ""));
}

Status Server::handleForgotPasswordPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Without a repository the service pointer is null, so this check has to come before the call
  // through it.
  if (!passwordResetService_) {
    return Fail("unable to send a password reset link: the server has no repository");
  }
  RequestEmailSender mail(*this, req, *emailSender_, *settings);
  if (auto sent = passwordResetService_->RequestPasswordReset(*settings,
                                                              FormReader(req).Text("email"), mail);
      !sent) {
    return showFormAgain(res, req, kAuthLayout, kForgotPasswordPage, sent.error(),
                         [](const std::string& error) { return ForgotPageData(false, error); });
  }
  return renderTemplate(res, req, kAuthLayout, kForgotPasswordPage, ForgotPageData(true, ""));
}

Status Server::handleResetPasswordGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!passwordResetService_) {
    return Fail("unable to check the password reset link: the server has no repository");
  }
  const FormReader query(req.query);
  // A bad link is a normal result here, true in invalid, and still renders the page; only a check
  // that could not be made leaves as an error.
  QUILLORA_TRY(const bool invalid, passwordResetService_->CheckResetLink(
                                       *settings, query.Text("email"), query.Text("code")));
  return renderTemplate(res, req, kAuthLayout, kResetPasswordPage,
                        ResetPageData(invalid, false, ""));
}

Status Server::handleResetPasswordPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!passwordResetService_) {
    return Fail("unable to reset the password: the server has no repository");
  }
  const FormReader query(req.query);
  const FormReader form(req);
  // The address and code come from the query string even on the post, so the page has to post back
  // to the URL of the link; only the two passwords are read from the posted form.
  const core::ResetPasswordInput input{.Email = query.Text("email"),
                                       .Code = query.Text("code"),
                                       .Password = form.Text("password"),
                                       .PasswordConfirmation = form.Text("passwordConfirmation")};
  // The code goes to the service again with the new password, as nothing is kept from the GET. A
  // refused code therefore shows up as error text, with codeInvalidOrExpired left false.
  if (auto reset = passwordResetService_->ResetPassword(*settings, input); !reset) {
    return showFormAgain(
        res, req, kAuthLayout, kResetPasswordPage, reset.error(),
        [](const std::string& error) { return ResetPageData(false, false, error); });
  }
  return renderTemplate(res, req, kAuthLayout, kResetPasswordPage, ResetPageData(false, true, ""));
}

}  // namespace quillora::server
