// The signed-in user's phone number: GET and POST /account/phone, the code by SMS
// (POST /account/phone-send-verification) and its entry (GET and POST /account/phone-verify).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account/contact_service.hpp"
#include "core/reference/countries.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/handlers/forms/user_forms.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// The number and the code have separate pages: the first edits and offers verification, the second
// takes the code sent by SMS.
constexpr std::string_view kPhonePage = "/account_phone.html";
constexpr std::string_view kPhoneVerifyPage = "/account_phone_verify.html";

using Form = core::ValidatePhoneInput;

// Turns the stored number into the same type that a post is read into, so PageData serves the GET
// and a refused post alike.
Form FormOf(const data::User& user) {
  return core::PhoneFormOf(user.PhoneNumber, user.PhoneNumberVerified);
}

// The verified flag is not read from the request, as a browser must not be able to claim it. The
// post handler fills it in from the user before showing the form again.
Form ReadForm(const http::Request& req) {
  const FormReader reader(req);
  Form form;
  form.PhoneNumberCountry = reader.Text("phoneCountry");
  form.PhoneNumber = reader.Trimmed("phoneNumber");
  return form;
}

// The stored phone, or the values of a refused post as typed.
render::Data PageData(const Form& form, bool smsEnabled, bool savedSuccessfully,
                      const std::string& error) {
  // The form may hold typed values that were never stored. That is why the offer to verify below
  // also requires an empty error: with SMS on and an unverified number it is true on a plain GET,
  // but false after a refused post.
  render::Data data;
  data.set("phoneNumberCountry", form.PhoneNumberCountry);
  data.set("phoneNumber", form.PhoneNumber);
  data.set("phoneNumberVerified", render::Data{form.PhoneNumberVerified});
  // This follows the number on display, so after a refusal it is about the typed number and not
  // the stored one.
  data.set("hasPhoneNumber", render::Data{!form.PhoneNumber.empty()});
  // The country of the form is passed along so that the list can be built around the current
  // choice, stored or typed.
  data.set("phoneCountries", forms::PhoneCountriesData(form.PhoneNumberCountry));
  data.set("smsEnabled", render::Data{smsEnabled});
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  // The verify button: SMS on, a stored number that is not verified.
  data.set("offerVerification", render::Data{smsEnabled && !form.PhoneNumberVerified &&
                                             !form.PhoneNumber.empty() && error.empty()});
  data.set("error", TextOrFalse(error));
  return data;
}

// The GET and the post of the code page share this. An empty error stands for the plain form.
render::Data CodePageData(const std::string& error) {
  render::Data data;
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleAccountPhoneGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // An empty SMSProvider means that SMS is off, so the name of the provider doubles as the switch
  // for the verify button.
  return renderTemplate(res, req, kMenuLayout, kPhonePage,
                        PageData(FormOf(user), !settings->SMSProvider.empty(), saved, ""));
}

Status Server::handleAccountPhonePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Checked before the form is read, so a missing service ends the request with nothing changed.
  if (!contactService_) {
    return Fail("unable to save the phone number: no contact service");
  }
  const Form form = ReadForm(req);
  // Only failure is tested here. A successful save leads to the notice below, whereas the e-mail
  // handler leaves one only when the address changed.
  if (auto saved = contactService_->UpdatePhone(user, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPhonePage, saved.error(),
                         [&](const std::string& error) {
                           // The form is const, so a copy takes the verified flag of the user.
                           // Country and number stay as typed, which lets the user correct them in
                           // place.
                           Form typed = form;
                           typed.PhoneNumberVerified = user.PhoneNumberVerified;
                           return PageData(typed, !settings->SMSProvider.empty(), false, error);
                         });
  }
  // The redirect makes the browser fetch the page anew, so reloading it does not post the number a
  // second time.
  return redirectWithNotice(req, res, account::kPhonePath);
}

Status Server::handleAccountPhoneSendVerificationPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!contactService_) {
    return Fail("unable to send the phone verification: no contact service");
  }
  // A limit on sending is part of the result, through TooManyRequests and WaitInSeconds. Only a
  // real failure leaves through QUILLORA_TRY.
  QUILLORA_TRY(const core::PhoneVerificationResult result,
               contactService_->SendPhoneVerification(*settings, user, getLoggedInSubject(req)));
  // The keys are written one by one, so a new field of the result reaches the page's script only
  // after it is added here.
  nlohmann::ordered_json body;
  body["PhoneVerified"] = result.PhoneVerified;
  body["PhoneVerificationSent"] = result.PhoneVerificationSent;
  body["TooManyRequests"] = result.TooManyRequests;
  body["WaitInSeconds"] = result.WaitInSeconds;
  SendJson(res, body);
  return {};
}

Status Server::handleAccountPhoneVerifyGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!contactService_) {
    return Fail("unable to show the phone verification: no contact service");
  }
  // Asks for the state of the code before showing the form, so the user learns that a code was
  // withdrawn without having to enter it first.
  QUILLORA_TRY(const core::PhoneCodeState state, contactService_->GetPhoneCodeState(user));
  // Withdrawn is the one state that brings a message. Any other state shows the empty form.
  const bool withdrawn = state == core::PhoneCodeState::Withdrawn;
  // Both branches build a std::string, so the conditional has a single type and matches the
  // parameter of CodePageData.
  return renderTemplate(
      res, req, kMenuLayout, kPhoneVerifyPage,
      CodePageData(withdrawn ? std::string(core::kPhoneCodeInvalidMessage) : std::string()));
}

// A code that does not verify is an ordinary result and shows the form again with a fixed message.
// Errors of the service take the other way out, through QUILLORA_TRY.
Status Server::handleAccountPhoneVerifyPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!contactService_) {
    return Fail("unable to verify the phone number: no contact service");
  }
  const std::string code = FormReader(req).Text("code");
  QUILLORA_TRY(const bool verified,
               contactService_->VerifyPhone(*settings, user, code, getLoggedInSubject(req)));
  if (verified) {
    RedirectToPath(res, account::kPhonePath);
    return {};
  }
  // The message is the same one that the GET shows for a withdrawn code, so the user is not told
  // which of the two applies.
  return renderTemplate(res, req, kMenuLayout, kPhoneVerifyPage,
                        CodePageData(std::string(core::kPhoneCodeInvalidMessage)));
}

}  // namespace quillora::server
