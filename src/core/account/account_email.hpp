// The e-mails that the account services send: which page of the e-mail templates, with which
// values, to whom. The web layer renders the page in the e-mail layout and hands it to the
// e-mail sender with the request's settings.
#pragma once

#include <map>
#include <string>

#include "common/errors.hpp"

namespace quillora::core {

struct TemplatedEmail {
  std::string To;
  std::string Subject;
  std::string Page;  // e.g. "/emails/email_register_activate.html"
  std::map<std::string, std::string> Data;
};

class TemplatedEmailSender {
 public:
  virtual ~TemplatedEmailSender() = default;
  // Rendering and delivery failures are returned.
  virtual Status Send(const TemplatedEmail& email) = 0;
};

}  // namespace quillora::core
