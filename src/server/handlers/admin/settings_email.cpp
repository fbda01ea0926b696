// The e-mail pages: GET and POST /admin/settings/email (the SMTP configuration) and
// /admin/settings/email/send-test-email (a test message through that configuration).
#include <string>
#include <string_view>

#include "core/senders/email_sender.hpp"
#include "core/settings/settings_service.hpp"
#include "server/guards.hpp"
#include "server/handlers/admin/settings_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the SMTP configuration, and sends a test message through it. Both pages follow
// the same cycle: the GET handler reads the request's settings and the saved notice, and a
// successful POST redirects back to that GET with a new notice. Saving goes through the settings
// service, while the test uses emailSender_ with the settings already stored, so edits have to be
// saved before a test can exercise them. PageData and TestPageData build the data for the first
// display as well as for a refused form.
constexpr std::string_view kPage = "/admin_settings_email.html";
constexpr std::string_view kPath = "/admin/settings/email";
constexpr std::string_view kTestPage = "/admin_settings_email_sendtest.html";
constexpr std::string_view kTestPath = "/admin/settings/email/send-test-email";
constexpr std::string_view kEmailLayout = "/layouts/email_layout.html";
constexpr std::string_view kTestEmail = "/emails/email_test.html";

// The password is write-only: the form never carries it back.
render::Data PageData(const core::SMTPSettingsForm& form, bool saved, const std::string& error) {
  render::Data settings{render::Data::type::object};
  settings.set("SMTPEnabled", render::Data{form.SMTPEnabled});
  settings.set("SMTPHost", form.SMTPHost);
  settings.set("SMTPPort", form.SMTPPort);
  settings.set("SMTPUsername", form.SMTPUsername);
  settings.set("SMTPEncryption", form.SMTPEncryption);
  settings.set("SMTPFromName", form.SMTPFromName);
  settings.set("SMTPFromEmail", form.SMTPFromEmail);
  // Gives the template one boolean per choice, so it need not compare strings. With "starttls"
  // stored, Encryption_starttls is true and the other two are false; a value outside the list
  // leaves all three false.
  for (const char* encryption : {"none", "ssltls", "starttls"}) {
    settings.set(std::string("Encryption_") + encryption,
                 render::Data{form.SMTPEncryption == encryption});
  }
  return admin::SettingsPageData(settings, saved, error);
}

// The smtpEnabled flag sits at the top level here, not inside a settings record as on the
// configuration page.
render::Data TestPageData(bool smtpEnabled, const std::string& destination, bool saved,
                          const std::string& error) {
  render::Data data;
  data.set("smtpEnabled", render::Data{smtpEnabled});
  data.set("destinationEmail", destination);
  data.set("savedSuccessfully", render::Data{saved});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleAdminSettingsEmailGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kPage,
                        PageData(core::SMTPSettingsFormOf(*settings), saved, ""));
}

Status Server::handleAdminSettingsEmailPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Only saving needs the service, so the GET page still renders on a server where this line ends
  // the POST with an error.
  QUILLORA_TRY(core::SettingsService * service, admin::RequireSettingsService(settingsService_));
  const FormReader reader(req);
  // Designated initializers have to follow the declaration order of the struct. The port stays
  // text, so a refused entry such as "25x" can be shown as typed.
  core::SMTPSettingsForm form{
      .SMTPEnabled = reader.Checkbox("smtpEnabled"),
      .SMTPHost = reader.Text("hostOrIP"),
      .SMTPPort = reader.Text("port"),
      .SMTPEncryption = reader.Text("smtpEncryption"),
      .SMTPUsername = reader.Text("username"),
      .SMTPPassword = reader.Text("password"),
      .SMTPFromName = reader.Text("fromName"),
      .SMTPFromEmail = reader.Text("fromEmail"),
  };
  if (auto saved = service->SaveSMTPSettings(*settings, form, getLoggedInSubject(req)); !saved) {
    return showFormAgain(res, req, kMenuLayout, kPage, saved.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  return redirectWithNotice(req, res, kPath);
}

Status Server::handleAdminSettingsEmailSendTestGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kTestPage,
                        TestPageData(settings->SMTPEnabled, "", saved, ""));
}

Status Server::handleAdminSettingsEmailSendTestPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // Checked before the form is read, since no destination could succeed without a sender. This is
  // returned as an error of the request, not as a message in the form.
  if (!emailSender_) {
    return Fail("unable to send the test email: the server has no e-mail sender");
  }
  const std::string destination = FormReader(req).Text("destinationEmail");
  // Shared by the two failure paths below, a refused destination and a failed delivery; both keep
  // the typed address on the page.
  const auto again = [&](const std::string& error) {
    return TestPageData(settings->SMTPEnabled, destination, false, error);
  };
  if (auto valid = core::SettingsService::ValidateTestEmailDestination(*settings, destination);
      !valid) {
    return showFormAgain(res, req, kMenuLayout, kTestPage, valid.error(), again);
  }
  // The body is rendered to a string before sending, so a template failure returns without any
  // message having gone out.
  QUILLORA_TRY(std::string body,
               renderTemplateToBuffer(req, kEmailLayout, kTestEmail, render::Data{}));
  const core::SendEmailInput message{
      .To = destination, .Subject = "Test email", .HtmlBody = std::move(body)};
  // A delivery failure is a result the administrator wants to see, so it is rendered into the page
  // with the sender's own message after the prefix, instead of ending the request as an error.
  if (auto sent = emailSender_->SendEmail(*settings, message); !sent) {
    return renderTemplate(res, req, kMenuLayout, kTestPage,
                          again("Unable to send email: " + sent.error().Message()));
  }
  return redirectWithNotice(req, res, kTestPath);
}

}  // namespace quillora::server
