// Outbound e-mail: the role handlers send through, the SMTP sender behind it, and the composer of
// the single-part HTML message it sends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quillora::data {
struct Settings;
}

namespace quillora::core {

struct SendEmailInput {
  std::string To;        // one recipient address
  std::string Subject;   // plain text
  std::string HtmlBody;  // the complete HTML document
};

// Sends one e-mail with the delivery settings of the given settings row (the request's own
// copy, so that a change saved in the console applies to the next message).
class EmailSender {
 public:
  virtual ~EmailSender() = default;
  virtual Status SendEmail(const data::Settings& settings, const SendEmailInput& input) = 0;
};

// SMTP through libcurl: plain, implicit TLS ("ssltls") or STARTTLS, the server certificate
// checked against the host, AUTH with the first of PLAIN, LOGIN and CRAM-MD5 that the server
// advertises (only when a user name is set and the server offers AUTH), 10 seconds to connect and
// 10 more to send. Each call opens and closes its own connection.
class SmtpEmailSender final : public EmailSender {
 public:
  // `caFile`: a PEM bundle trusted instead of the system's certificate authorities (tests); empty
  // for the system's.
  explicit SmtpEmailSender(std::shared_ptr<const Clock> clock, std::string caFile = {});

  Status SendEmail(const data::Settings& settings, const SendEmailInput& input) override;

 private:
  std::shared_ptr<const Clock> clock_;
  std::string caFile_;
};

struct EmailMessageInput {
  std::string FromName;
  std::string FromEmail;
  std::string To;
  std::string Subject;
  std::string HtmlBody;
  TimePoint Date{};
  std::string MessageIdLocalPart;  // the part of the Message-ID before the "@"
};

// The message as sent (RFC 5322, CRLF line ends): MIME-Version, Date, Message-ID, From, To,
// Subject, a text/html UTF-8 body in quoted-printable. Header texts that are not plain printable
// ASCII (non-ASCII, or any control character such as CR or LF) are written as RFC 2047 encoded
// words, so no value can start a header of its own. Addresses that are not a plain addr-spec
// are refused.
Result<std::string> ComposeEmailMessage(const EmailMessageInput& input);

// Quoted-printable (RFC 2045 section 6.7) with CRLF line ends and lines of at most 76 characters.
std::string EncodeQuotedPrintable(std::string_view text);
// The value as one or more RFC 2047 "B" encoded words in UTF-8, folded onto continuation lines,
// each word at most 75 characters and never splitting a UTF-8 sequence; `firstLineUsed` is what
// the header's name already takes of the first line.
std::string EncodeHeaderWords(std::string_view text, std::size_t firstLineUsed = 0);
// "Mon, 21 Dec 2026 05:41:28 +0000" (RFC 5322 section 3.3), in UTC.
std::string FormatEmailDate(TimePoint t);
// Whether the text is a bare addr-spec (local@domain) of printable ASCII that can go into a header
// and an SMTP command unchanged.
bool IsPlainEmailAddress(std::string_view address);

}  // namespace quillora::core
