// The account services' e-mails as this request sends them: the page rendered in the e-mail
// layout, delivered with the request's settings row.
#pragma once

#include "core/account/account_email.hpp"
#include "data/entities.hpp"
#include "http/request.hpp"

namespace quillora::core {
class EmailSender;
}

namespace quillora::server {

class Server;

class RequestEmailSender final : public core::TemplatedEmailSender {
 public:
  RequestEmailSender(Server& server, const http::Request& req, core::EmailSender& sender,
                     const data::Settings& settings)
      : server_(server), req_(req), sender_(sender), settings_(settings) {}

  // Empty values reach the page as absent, so that a template can leave out what is unknown.
  Status Send(const core::TemplatedEmail& email) override;

 private:
  Server& server_;
  const http::Request& req_;
  core::EmailSender& sender_;
  const data::Settings& settings_;
};

}  // namespace quillora::server
