/*
 * Renders an e-mail's page inside the shared layout and hands the finished HTML to the e-mail
 * sender with the settings. RequestEmailSender holds only references, so the server, request,
 * sender and settings must outlive it.
 */
#include "server/templated_email.hpp"

#include <string>
#include <utility>

#include "common/try.hpp"
#include "core/senders/email_sender.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kEmailLayout = "/layouts/email_layout.html";

}  // namespace

Status RequestEmailSender::Send(const core::TemplatedEmail& email) {
  render::Data data;
  for (const auto& [key, value] : email.Data) {
    data.set(key, TextOrFalse(value));
  }
  // A failed render returns its error from here, before anything is sent.
  QUILLORA_TRY(std::string body,
               server_.renderTemplateToBuffer(req_, kEmailLayout, email.Page, std::move(data)));
  return sender_.SendEmail(settings_, core::SendEmailInput{
                                          .To = email.To,
                                          .Subject = email.Subject,
                                          .HtmlBody = std::move(body),
                                      });
}

}  // namespace quillora::server
