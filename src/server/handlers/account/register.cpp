// GET and POST /account/register and GET /account/activate: self-registration and the
// activation link. Outside the account guard: visitors have no account yet.
#include <string>

#include "core/account/registration_service.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/templated_email.hpp"

namespace quillora::server {
namespace {

// Three pages for three moments: the form, the note that a mail was sent, and the result of
// following its link.
constexpr std::string_view kRegisterPage = "/account_register.html";
constexpr std::string_view kActivationPage = "/account_register_activation.html";
constexpr std::string_view kActivationResultPage = "/account_register_activation_result.html";

// Only the address is offered for redisplay. Passwords are left out, so they never return to the
// browser and must be typed again.
render::Data RegisterPageData(const std::string& email, const std::string& error) {
  render::Data data;
  data.set("email", email);
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleAccountRegisterGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Stops the request when the settings do not allow self-registration, so the form is not even
  // shown.
  QUILLORA_CHECK(core::RegistrationService::CheckSelfRegistrationEnabled(*settings));
  return renderTemplate(res, req, kAuthLayout, kRegisterPage, RegisterPageData("", ""));
}

Status Server::handleAccountRegisterPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!registrationService_) {
    return Fail("unable to register: the server has no repository");
  }
  const FormReader form(req);
  // Fields are read with Text and not Trimmed, so this handler strips nothing itself, which
  // matters for blanks inside or around a password.
  const core::RegisterInput input{.Email = form.Text("email"),
                                  .Password = form.Text("password"),
                                  .PasswordConfirmation = form.Text("passwordConfirmation")};
  // The sender refers to this request and these settings, so it lives on the stack and must not be
  // kept by the service beyond the Register call.
  RequestEmailSender mail(*this, req, *emailSender_, *settings);
  auto outcome = registrationService_->Register(*settings, input, mail);
  if (!outcome) {
    // The lambda reads the address from the input, so the visitor sees what was typed and not a
    // value altered by the service.
    return showFormAgain(
        res, req, kAuthLayout, kRegisterPage, outcome.error(),
        [&](const std::string& error) { return RegisterPageData(input.Email, error); });
  }
  // With ActivationSent the visitor has to open the mail first, so a page names the address.
  // Otherwise there is nothing to wait for and the visitor can sign in.
  if (outcome->next == core::RegisterOutcome::Next::ActivationSent) {
    render::Data data;
    data.set("email", outcome->Email);
    return renderTemplate(res, req, kAuthLayout, kActivationPage, std::move(data));
  }
  // With no authorization in progress the sign-in form leads on to the account page.
  RedirectToPath(res, "/auth/pwd");
  return {};
}

Status Server::handleAccountActivateGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!registrationService_) {
    return Fail("unable to activate the account: the server has no repository");
  }
  // Address and code both come from the query of the mailed link, as the visitor need not be
  // signed in and no session says who it is.
  const FormReader query(req.query);
  // An expired link is a normal result: true and false render the same page, which tells them
  // apart by linkHasExpired. Other failures leave as errors.
  QUILLORA_TRY(const bool linkHasExpired,
               registrationService_->Activate(*settings, query.Text("email"), query.Text("code")));
  render::Data data;
  data.set("linkHasExpired", render::Data{linkHasExpired});
  return renderTemplate(res, req, kAuthLayout, kActivationResultPage, std::move(data));
}

}  // namespace quillora::server
