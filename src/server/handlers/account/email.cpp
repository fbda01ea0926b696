// The signed-in user's e-mail address: GET and POST /account/email, the verification mail
// (POST /account/email-send-verification) and its link (GET /account/email-verify).
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/contact_service.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Template files of the page, of the verification result, and of the mail with its layout. The
// mail has a layout of its own because it goes to a mail program, not into the account menu.
constexpr std::string_view kEmailPage = "/account_email.html";
constexpr std::string_view kEmailVerificationPage = "/account_email_verification.html";
constexpr std::string_view kEmailLayout = "/layouts/email_layout.html";
constexpr std::string_view kVerificationEmail = "/emails/email_verification.html";

// Addresses are stored trimmed and in lower case.
std::string ReadAddress(const FormReader& reader, std::string_view field) {
  std::string text = reader.Trimmed(field);
  // Only the ASCII letters A to Z change, by adding 32 ('A' is 65, 'a' is 97). Bytes of UTF-8
  // characters pass unchanged, and the result does not depend on the locale of the process.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

// The stored address, or the values of a refused post as typed.
render::Data PageData(const data::User& user, const std::string& email,
                      const std::string& confirmation, bool smtpEnabled, bool savedSuccessfully,
                      const std::string& error) {
  render::Data data;
  data.set("email", email);
  data.set("emailVerified", render::Data{user.EmailVerified && email == user.Email});
  data.set("emailConfirmation", confirmation);
  data.set("smtpEnabled", render::Data{smtpEnabled});
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  // The verify button: SMTP on, an unverified stored address, no refusal shown.
  data.set("offerVerification", render::Data{smtpEnabled && !user.EmailVerified &&
                                             !user.Email.empty() && error.empty()});
  // After a refusal "email" holds what was typed, so the stored address and its flag travel
  // separately under "user". Without an error the key "user" is not set at all.
  if (!error.empty()) {
    render::Data stored{render::Data::type::object};
    stored.set("Email", user.Email);
    stored.set("EmailVerified", render::Data{user.EmailVerified});
    data.set("user", stored);
  }
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

// The notice is taken before rendering, so the page can confirm a save made by the post before it.
// The confirmation field starts out empty here.
Status Server::handleAccountEmailGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kEmailPage,
                        PageData(user, user.Email, "", settings->SMTPEnabled, saved, ""));
}

// UpdateEmail has three results: an error shows the form again, true means a change and redirects
// with a notice, and false redirects without one.
Status Server::handleAccountEmailPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // The service is tested before use, so a server set up without it answers with an error instead
  // of dereferencing null.
  if (!contactService_) {
    return Fail("unable to save the email address: no contact service");
  }
  const FormReader reader(req);
  core::ValidateEmailInput input;
  input.Email = ReadAddress(reader, "email");
  input.EmailConfirmation = ReadAddress(reader, "emailConfirmation");
  auto changed = contactService_->UpdateEmail(user, input, getLoggedInSubject(req));
  if (!changed) {
    // The lambda holds the input, user and settings by reference, so it may run only before this
    // handler returns. The saved flag is false because nothing was stored.
    return showFormAgain(res, req, kMenuLayout, kEmailPage, changed.error(),
                         [&](const std::string& error) {
                           return PageData(user, input.Email, input.EmailConfirmation,
                                           settings->SMTPEnabled, false, error);
                         });
  }
  // The error case has already returned, so this tests the bool inside the result and not whether
  // the call succeeded.
  if (*changed) {
    return redirectWithNotice(req, res, account::kEmailPath);
  }
  RedirectToPath(res, account::kEmailPath);
  return {};
}

// Answers with JSON instead of a page, so waiting times and limits are reported as values of the
// body and not as a failed request.
Status Server::handleAccountEmailSendVerificationPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!contactService_) {
    return Fail("unable to send the email verification: no contact service");
  }
  // The service calls this with the name and link it has chosen. The callback keeps the request
  // and the templates out of the service, and returns the mail as text without touching the
  // response.
  const auto render = [&](const std::string& name, const std::string& link) {
    render::Data data;
    data.set("name", name);
    data.set("link", link);
    return renderTemplateToBuffer(req, kEmailLayout, kVerificationEmail, std::move(data));
  };
  QUILLORA_TRY(const core::EmailVerificationResult result,
               contactService_->SendEmailVerification(*settings, user, render));
  // An ordered_json keeps its keys in the order of insertion, so the body lists them as they are
  // written here.
  nlohmann::ordered_json body;
  body["EmailVerified"] = result.EmailVerified;
  body["EmailVerificationSent"] = result.EmailVerificationSent;
  body["EmailDestination"] = result.EmailDestination;
  body["TooManyRequests"] = result.TooManyRequests;
  body["WaitInSeconds"] = result.WaitInSeconds;
  SendJson(res, body);
  return {};
}

// A link can fail in two ways: a code that does not verify shows the verification page, while a
// failure of the service itself leaves through QUILLORA_TRY as an error.
Status Server::handleAccountEmailVerifyGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!contactService_) {
    return Fail("unable to verify the email address: no contact service");
  }
  // The code arrives in the query because the user follows a link from the mail, so there is no
  // form body to read.
  const std::string code = FormReader(req.query).Text("code");
  QUILLORA_TRY(const bool verified,
               contactService_->VerifyEmail(*settings, user, code, getLoggedInSubject(req)));
  if (verified) {
    RedirectToPath(res, account::kEmailPath);
    return {};
  }
  return renderTemplate(res, req, kMenuLayout, kEmailVerificationPage, render::Data{});
}

}  // namespace quillora::server
