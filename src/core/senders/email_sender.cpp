/*
 * Composes an HTML e-mail as raw message text and hands it to an SMTP server through libcurl.
 * SendEmail decrypts the password, composes the message, builds the URL and calls Transmit, which
 * holds one SMTP conversation on a handle of its own. Meanwhile libcurl's trace fills a
 * Conversation, from which SendEmail learns which login mechanisms the server offers, whether to
 * try again with another one, and how to word a failure. The formatting and encoding functions
 * depend on their arguments alone.
 */
#include "core/senders/email_sender.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "common/hex.hpp"
#include "core/senders/curl_util.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kSendTimeoutSeconds = 10;
constexpr std::size_t kQuotedPrintableLineLimit = 76;
// RFC 2047 section 2: an encoded word is at most 75 characters; "=?UTF-8?B?" and "?=" take 12,
// which leaves 63 characters of Base64, i.e. 45 bytes of text.
constexpr std::size_t kEncodedWordBytes = 45;
constexpr std::size_t kEncodedLineLimit = 76;
// RFC 5322 section 2.1.1: a line must not exceed 998 characters.
constexpr std::size_t kHeaderLineLimit = 998;
// In order of preference.
constexpr std::array<std::string_view, 3> kAuthMechanisms = {"PLAIN", "LOGIN", "CRAM-MD5"};

// strchr also finds the terminating zero of its string, so a zero byte would count as a match.
// Callers must rule it out first, as IsDotAtom does.
bool IsAtext(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // The index is at least 1 here, because a leading dot was refused above.
      if (s[i - 1] == '.') {
        return false;
      }
    } else if (c == 0 || !IsAtext(c)) {
      return false;
    }
  }
  return true;
}

bool IsPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
}

// Header texts are single lines: a control character (a line break above all) becomes a blank,
// so that no value can end its header and start another.
std::string SingleLine(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      ch = ' ';
    }
  }
  return out;
}

// A display name as a phrase: atoms as they are, anything with specials as a quoted string,
// anything that is not printable ASCII as encoded words.
std::string EncodeDisplayName(std::string_view name) {
  if (!IsPrintableAscii(name)) {
    return EncodeHeaderWords(name, std::string_view("From: ").size());
  }
  bool plain = true;
  // Starting as true makes a leading blank count as a repeated one; the value left after the loop
  // reveals a trailing one. "Ann Lee" stays plain, while "Ann  Lee" with two blanks and "J. Doe"
  // with its dot are quoted.
  bool lastBlank = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      // Leading, trailing or repeated blanks would be lost outside quotes.
      plain = plain && !lastBlank;
      lastBlank = true;
      continue;
    }
    lastBlank = false;
    plain = plain && IsAtext(c);
  }
  if (plain && !lastBlank) {
    return std::string(name);
  }
  std::string quoted = "\"";
  for (char c : name) {
    // Inside a quoted string these two characters would end it or start an escape, so a backslash
    // goes before them.
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string EncodeUnstructured(std::string_view name, std::string_view value) {
  // The 2 stands for the colon and blank after the name, which leaves a Subject 989 characters. A
  // longer ASCII value is encoded too, since encoded words can be spread over several lines.
  if (IsPrintableAscii(value) && name.size() + 2 + value.size() <= kHeaderLineLimit) {
    return std::string(value);
  }
  return EncodeHeaderWords(value, name.size() + 2);
}

// A bare IPv6 address needs brackets in a URL, or its colons would be read as the start of a port:
// "::1" becomes "[::1]". A host already in brackets is left alone.
std::string HostForUrl(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

// What the SMTP conversation showed, read from libcurl's protocol trace.
struct Conversation {
  // Unset until an AUTH line arrives after the latest greeting; SendEmail tries a second mechanism
  // only when it is set.
  std::optional<std::vector<std::string>> advertisedAuth;  // of the last EHLO answer
  bool sawEhloAnswer = false;
  bool mailStarted = false;  // MAIL FROM was sent: the connect phase is over
  std::string lastRefusal;   // the server's last 4xx or 5xx reply line

  // One call may bring several reply lines, so the text is cut at line feeds and a carriage return
  // before one is dropped.
  void Received(std::string_view text) {
    while (!text.empty()) {
      const auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (line.empty()) {
        continue;
      }
      if (line[0] == '4' || line[0] == '5') {
        lastRefusal = std::string(line);
      }
      // "250-AUTH" alone has 8 characters, so a longer line is needed for anything to follow the
      // keyword. "250-AUTH PLAIN LOGIN" yields PLAIN and LOGIN; the form "AUTH=" is read the same
      // way.
      if (line.size() > 8 && line.starts_with("250") && (line[3] == '-' || line[3] == ' ')) {
        std::string_view rest = line.substr(4);
        if (rest.size() > 4 && (rest.substr(0, 4) == "AUTH" || rest.substr(0, 4) == "auth") &&
            (rest[4] == ' ' || rest[4] == '=')) {
          std::vector<std::string> mechanisms;
          std::string word;
          for (char c : rest.substr(5)) {
            if (c == ' ') {
              if (!word.empty()) {
                mechanisms.push_back(std::move(word));
              }
              // The move leaves the string in an unspecified state, so it is cleared before the
              // next word is collected.
              word.clear();
            } else {
              word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
          }
          // The last word has no blank after it and is added here.
          if (!word.empty()) {
            mechanisms.push_back(std::move(word));
          }
          advertisedAuth = std::move(mechanisms);
        }
      }
    }
  }
  void Sent(std::string_view text) {
    // Ten characters are enough for the longest command tested, "MAIL FROM" with nine.
    std::string head(text.substr(0, std::min<std::size_t>(text.size(), 10)));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (head.starts_with("EHLO") || head.starts_with("HELO")) {
      // A new greeting (after STARTTLS, too) states the capabilities afresh.
      advertisedAuth.reset();
    } else if (head.starts_with("MAIL FROM")) {
      mailStarted = true;
    }
  }
};

// The data has no terminating zero, so its size must go with it. Trace types other than incoming
// and outgoing headers are ignored, and libcurl expects 0 in return.
int OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* conversation = static_cast<Conversation*>(user);
  if (type == CURLINFO_HEADER_IN) {
    conversation->Received(std::string_view(data, size));
  } else if (type == CURLINFO_HEADER_OUT) {
    conversation->Sent(std::string_view(data, size));
  }
  return 0;
}

// Holds a view and no copy, so the message must stay alive until the transfer ends.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// Copies the next piece and moves the offset on. With a 64 KiB buffer, a message of 100000 bytes
// goes out as 65536 and 34464 bytes; the next call returns 0, which tells libcurl that the upload
// is complete.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

struct Attempt {
  CURLcode code = CURLE_OK;
  std::string error;
  Conversation conversation;
};

// All that one attempt needs. Transmit takes it as const, so a second attempt can send the same
// message again.
struct Delivery {
  std::string url;
  data::SMTPEncryption encryption = data::SMTPEncryption::None;
  std::string username;
  std::string password;
  std::string fromEmail;
  std::string to;
  std::string message;
  std::string caFile;
};

// Runs one complete SMTP session. The handle, the upload offset and the conversation are new on
// each call, so a repeated attempt sends the message from its first byte. The mechanism matters
// only when a username is set.
Attempt Transmit(const Delivery& d, std::string_view mechanism) {
  Attempt attempt;
  // Everything the handle points at outlives it: its clean-up may still write the error buffer
  // and call the trace.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Upload upload{d.message};
  CurlList recipients;
  recipients.Append("<" + d.to + ">");
  const std::string from = "<" + d.fromEmail + ">";
  const std::string loginOptions = "AUTH=" + std::string(mechanism);
  CurlEasy curl;
  if (!curl) {
    attempt.code = CURLE_FAILED_INIT;
    attempt.error = "unable to create a libcurl handle";
    return attempt;
  }

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, d.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // The asterisk matches every host, so proxy settings from the environment do not apply.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives each attempt a connection of its own, so the recorded
  // conversation starts with the server's greeting.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // This limit covers the whole transfer including the connect phase, hence the sum: 20 seconds in
  // all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kConnectTimeoutSeconds + kSendTimeoutSeconds);
  // The certificate must come from a known authority, and with the value 2 below it must also
  // carry the host's name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!d.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, d.caFile.c_str());
  }
  // CURLUSESSL_ALL makes the transfer fail when the server will not do STARTTLS; a weaker setting
  // could carry on in clear text. With SslTls the smtps scheme encrypts from the first byte, so
  // nothing needs to be requested here.
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   d.encryption == data::SMTPEncryption::StartTls
                       ? static_cast<long>(CURLUSESSL_ALL)
                       : static_cast<long>(CURLUSESSL_NONE));
  if (!d.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, d.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, d.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, loginOptions.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  // Makes libcurl send a mail; without it, it would issue a command such as VRFY for the
  // recipient.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // The size lets libcurl announce it with MAIL FROM when the server advertises SIZE.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(d.message.size()));
  // The trace tells which AUTH mechanisms the server offers and how far the conversation got;
  // nothing of it is written anywhere.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &attempt.conversation);

  attempt.code = curl_easy_perform(h);
  if (attempt.code != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the general text for the code stands
    // in when it is empty.
    attempt.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(attempt.code);
    if (const std::string& reply = attempt.conversation.lastRefusal; !reply.empty()) {
      attempt.error += " (the server replied \"" + reply + "\")";
    }
  }
  return attempt;
}

// Returns two digits per byte, or an empty string when the random source fails, which the caller
// must test for.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!security::RandomBytes(raw.data(), raw.size())) {
    return {};
  }
  return HexEncode(raw);
}

}  // namespace

// What passes can stand in a header or between angle brackets without escaping: blanks, line
// breaks, brackets and quotes are refused in the local part. The split is at the last "@"; an
// earlier one stays in the local part, where IsDotAtom rejects it.
bool IsPlainEmailAddress(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || address.size() > 254) {
    return false;
  }
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.size() > 64 || !IsDotAtom(local)) {
    return false;
  }
  // An address literal such as "[::1]" is checked for its characters, not its structure. An empty
  // "[]" falls through and fails as a dot-atom.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string_view literal = domain.substr(1, domain.size() - 2);
    return std::all_of(literal.begin(), literal.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
    });
  }
  if (!IsDotAtom(domain)) {
    return false;
  }
  // Narrower than a dot-atom: "a_b.example" passes the test above and fails here.
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
  });
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t lineLength = 0;
  // A token is placed whole, so an escape such as "=3D" is never split by a soft break. After 74
  // characters a single one still fits and makes 75, with the "=" as the 76th, while an escape
  // moves to the next line.
  auto put = [&](std::string_view token) {
    // Leave room for the "=" of a soft line break.
    if (lineLength + token.size() > kQuotedPrintableLineLimit - 1) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += token;
    lineLength += token.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both "\n" and "\r\n" become a hard CRLF break. A lone carriage return falls through and is
    // written as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') {
        ++i;
      }
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    // Blanks and tabs at the end of a line may be stripped in transit, so there they are written
    // as "=20" and "=09". The end of the text counts as a line end too.
    const bool atLineEnd = i + 1 == text.size() || text[i + 1] == '\n' ||
                           (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal =
        (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    if (literal) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      const char encoded[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(encoded, 3));
    }
  }
  return out;
}

// firstLineUsed is the number of characters that stand before the text on its line. For "Subject:
// " it is 9: (76 - 9 - 12) / 4 gives 13 Base64 groups, so 39 bytes fit in the first word and the
// line comes to 73 characters.
std::string EncodeHeaderWords(std::string_view text, std::size_t firstLineUsed) {
  std::string out;
  std::size_t start = 0;
  // The first word shares its line with the header's name (RFC 2047 section 2: lines with
  // encoded words are at most 76 characters).
  const std::size_t firstRoom = kEncodedLineLimit > firstLineUsed + 12 + 4
                                    ? (kEncodedLineLimit - firstLineUsed - 12) / 4 * 3
                                    : 3;
  while (start < text.size()) {
    const std::size_t room =
        out.empty() ? std::min(firstRoom, kEncodedWordBytes) : kEncodedWordBytes;
    std::size_t end = std::min(text.size(), start + room);
    // Back off to the start of a UTF-8 sequence so that each word decodes on its own.
    while (end < text.size() && end > start &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (end == start) {  // not UTF-8 at all: cut anywhere
      end = std::min(text.size(), start + room);
    }
    if (!out.empty()) {
      // A line break followed by a blank continues the header. Decoders drop the space between
      // neighbouring encoded words, so the text joins up without a gap.
      out += "\r\n ";
    }
    out += "=?UTF-8?B?" + security::Base64Encode(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// The conversion is to UTC, which is why the offset is fixed at +0000. Day and month names come
// from the tables here, since strftime would follow the process's locale and mail dates must be in
// English.
std::string FormatEmailDate(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

// The addresses and the identifier are inserted as they are, so they are checked before anything
// is built. The sender's name and the subject pass through SingleLine and an encoder instead.
Result<std::string> ComposeEmailMessage(const EmailMessageInput& input) {
  if (!IsPlainEmailAddress(input.FromEmail)) {
    return Fail("invalid sender address \"" + input.FromEmail + "\"");
  }
  if (!IsPlainEmailAddress(input.To)) {
    return Fail("invalid recipient address \"" + input.To + "\"");
  }
  if (!IsDotAtom(input.MessageIdLocalPart)) {
    return Fail("invalid message identifier");
  }
  // The sender address has passed its check, so it does contain an "@".
  const std::string domain = input.FromEmail.substr(input.FromEmail.rfind('@') + 1);
  std::string from = input.FromEmail;
  if (const std::string name = SingleLine(input.FromName); !name.empty()) {
    const std::string phrase = EncodeDisplayName(name);
    // After encoded words the address goes on a line of its own.
    from = phrase + (phrase.starts_with("=?") ? "\r\n <" : " <") + input.FromEmail + ">";
  }
  std::string m;
  m += "MIME-Version: 1.0\r\n";
  m += "Date: " + FormatEmailDate(input.Date) + "\r\n";
  m += "Message-ID: <" + input.MessageIdLocalPart + "@" + domain + ">\r\n";
  m += "From: " + from + "\r\n";
  m += "To: " + input.To + "\r\n";
  m += "Subject: " + EncodeUnstructured("Subject", SingleLine(input.Subject)) + "\r\n";
  m += "Content-Type: text/html; charset=\"UTF-8\"\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  // The empty line ends the headers; what follows is the body.
  m += "\r\n";
  m += EncodeQuotedPrintable(input.HtmlBody);
  // Completes the last line of the body. With an empty body the separator line already ends in
  // CRLF and nothing is added.
  if (!m.ends_with("\r\n")) {
    m += "\r\n";
  }
  return m;
}

SmtpEmailSender::SmtpEmailSender(std::shared_ptr<const Clock> clock, std::string caFile)
    : clock_(std::move(clock)), caFile_(std::move(caFile)) {}

// Everything that can fail without a connection, from the password to the URL, is done before
// Transmit, so a wrong setting is reported without contacting the server.
Status SmtpEmailSender::SendEmail(const data::Settings& settings, const SendEmailInput& input) {
  Delivery d;
  d.username = settings.SMTPUsername;
  // An empty stored password is left empty and not passed to the decryption.
  if (!settings.SMTPPasswordEncrypted.empty()) {
    auto password =
        security::DecryptText(settings.SMTPPasswordEncrypted, settings.AESEncryptionKey);
    if (!password) {
      return Fail(password.error().Wrap("unable to decrypt the SMTP password"));
    }
    d.password = std::move(*password);
  }
  auto encryption = data::SMTPEncryptionFromString(settings.SMTPEncryption);
  if (!encryption) {
    return Fail(encryption.error().Wrap("unable to parse the SMTP encryption"));
  }
  d.encryption = *encryption;

  // 16 random bytes give 32 hex digits, which satisfy the dot-atom test that ComposeEmailMessage
  // applies to the identifier.
  const std::string messageId = RandomHex(16);
  if (messageId.empty()) {
    return Fail(Error("the random source failed").Wrap("unable to send SMTP message"));
  }
  auto message = ComposeEmailMessage(
      EmailMessageInput{settings.SMTPFromName, settings.SMTPFromEmail, input.To, input.Subject,
                        input.HtmlBody, clock_->Now(), messageId});
  if (!message) {
    return Fail(message.error().Wrap("unable to send SMTP message"));
  }
  d.message = std::move(*message);
  d.fromEmail = settings.SMTPFromEmail;
  d.to = input.To;
  d.caFile = caFile_;

  // None and StartTls both start on plain smtp and differ in the option Transmit sets. libcurl
  // takes the path as the name it gives in its EHLO greeting, here "localhost".
  auto url = BuildUrl(d.encryption == data::SMTPEncryption::SslTls ? "smtps" : "smtp",
                      HostForUrl(settings.SMTPHost), settings.SMTPPort, "/localhost");
  if (!url) {
    return Fail(url.error().Wrap("unable to connect to SMTP server"));
  }
  d.url = std::move(*url);

  Attempt attempt = Transmit(d, kAuthMechanisms[0]);
  // libcurl takes the mechanism it is given or none; when the server does not offer the first
  // choice, go again with the first one it does offer.
  if (attempt.code == CURLE_LOGIN_DENIED && !d.username.empty() &&
      attempt.conversation.advertisedAuth) {
    // A reference into attempt: it must not be used once attempt is assigned again below. The
    // iterator next points into kAuthMechanisms and is not affected.
    const auto& offered = *attempt.conversation.advertisedAuth;
    auto offers = [&](std::string_view m) {
      return std::find(offered.begin(), offered.end(), m) != offered.end();
    };
    // If the server did offer PLAIN, the refusal was about the credentials and another mechanism
    // is not tried.
    if (!offers(kAuthMechanisms[0])) {
      // The search follows the order of kAuthMechanisms, not the server's: an offer of "CRAM-MD5
      // LOGIN" leads to LOGIN.
      const auto next = std::find_if(kAuthMechanisms.begin() + 1, kAuthMechanisms.end(), offers);
      if (next == kAuthMechanisms.end()) {
        std::string list;
        for (const auto& m : offered) {
          list += (list.empty() ? "" : " ") + m;
        }
        return Fail(Error("the server offers none of the AUTH mechanisms PLAIN, LOGIN and "
                          "CRAM-MD5 (it offers: " +
                          list + ")")
                        .Wrap("unable to connect to SMTP server"));
      }
      // Login comes before MAIL FROM, so the refused attempt delivered nothing and the message
      // cannot arrive twice.
      attempt = Transmit(d, *next);
    }
  }
  if (attempt.code == CURLE_OK) {
    return {};
  }
  const Error cause(attempt.error);
  // The outcome judged here is that of the last attempt. Once MAIL FROM was sent the failure
  // concerns the message; before that it counts as a failure to connect, a refused login included.
  if (attempt.conversation.mailStarted) {
    return Fail(cause.Wrap("unable to send SMTP message"));
  }
  return Fail(cause.Wrap("unable to connect to SMTP server"));
}

}  // namespace quillora::core
