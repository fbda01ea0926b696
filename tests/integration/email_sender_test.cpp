// The SMTP sender against a real SMTP server on loopback: plain, STARTTLS and implicit TLS,
// the AUTH choice, the message as a mail parser reads it, and the failures a caller shows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "core/senders/email_sender.hpp"
#include "data/entities.hpp"
#include "security/crypto.hpp"
#include "support/smtp_test_server.hpp"

namespace quillora::core {
namespace {

using namespace std::chrono_literals;
using testing::SmtpTestServer;

// The one AES key of these tests: SmtpSettings puts it into the settings and SetCredentials
// encrypts with it, so the sender can decrypt the stored password. Both must use the same key or
// the tests that log in fail before connecting.
const std::string kKey(32, 'k');
// Mon, 21 Dec 2026 05:41:28 UTC.
const TimePoint kNow = TimePoint(std::chrono::seconds(1797831688));

// Leaves the user name and the encrypted password unset, which makes the sender skip AUTH. Tests
// that need a login call SetCredentials on the result.
data::Settings SmtpSettings(std::uint16_t port, std::string encryption = "none",
                            std::string host = "127.0.0.1") {
  data::Settings s;
  s.AESEncryptionKey = kKey;
  s.SMTPEnabled = true;
  s.SMTPHost = std::move(host);
  s.SMTPPort = port;
  s.SMTPEncryption = std::move(encryption);
  s.SMTPFromName = "Quillora Team";
  s.SMTPFromEmail = "noreply@example.com";
  return s;
}

// Stores the password the way the settings row holds it, encrypted under kKey, since the sender
// decrypts it before use. The user name may be empty, which one test uses to show that a password
// alone triggers no login.
void SetCredentials(data::Settings& s, const std::string& user, const std::string& password) {
  s.SMTPUsername = user;
  auto encrypted = security::EncryptText(password, kKey);
  ASSERT_TRUE(encrypted);
  s.SMTPPasswordEncrypted = *encrypted;
}

SendEmailInput Message(std::string to = "alice@example.org") {
  return {std::move(to), "Test email", "<html><body><p>Hello</p></body></html>"};
}

// One plain server is shared by the whole suite and keeps the messages of earlier tests. Tests
// therefore compare against a count taken beforehand or look at the last message, while those that
// need an exact count start a server of their own.
class EmailSenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A user and password are set here, yet mail without a login is accepted too, as the tests
    // that send with no user name rely on.
    plain_ = new SmtpTestServer({.mode = "plain", .user = "mailer", .password = "s3cret"});
  }
  static void TearDownTestSuite() {
    // The server is a raw pointer owned by the suite, so it is deleted here once, after the last
    // test, and not by any single fixture object.
    delete plain_;
    plain_ = nullptr;
  }

  // Trusts the test certificate instead of the system's authorities.
  SmtpEmailSender sender_{std::make_shared<ManualClock>(kNow),
                          testing::LocalhostCertificate().certFile};
  static SmtpTestServer* plain_;
};
SmtpTestServer* EmailSenderTest::plain_ = nullptr;

TEST_F(EmailSenderTest, TheMessageArrivesAsOneQuotedPrintableHtmlPart) {
  // Far longer than one quoted-printable line, so the encoder has to insert soft line breaks,
  // which the receiving parser must remove again.
  const std::string longLine(2000, 'x');
  // Each piece stresses one step of the transport: the umlauts and the equals sign must be
  // escaped, and the line holding a single dot would end the SMTP DATA section early if it were
  // not escaped on the way.
  const std::string body = "<html><body>\n<p>Grüße = " + longLine + " end</p>\n.\n</body></html>";
  const std::string subject = "Grüße aus Zürich – ✓ Bestätigung";
  // The count before sending, because earlier tests may already have left messages on the shared
  // server.
  const auto before = plain_->Messages().size();
  auto sent = sender_.SendEmail(SmtpSettings(plain_->Port()), {"alice@example.org", subject, body});
  ASSERT_TRUE(sent) << sent.error().Message();

  const auto messages = plain_->Messages();
  ASSERT_EQ(messages.size(), before + 1);
  const auto& m = messages.back();
  EXPECT_EQ(m["mail_from"], "noreply@example.com");
  // This is the envelope recipient from RCPT TO, checked apart from the To header below, since the
  // two travel separately and could differ.
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"alice@example.org"}));
  EXPECT_TRUE(m["auth"].is_null());  // no user name: no AUTH
  EXPECT_FALSE(m["tls"]);
  // The server advertises SIZE, so MAIL FROM carries the message length.
  ASSERT_EQ(m["mail_options"].size(), 1u);
  // Finding the text at position 0 is a prefix test: searching backwards from index 0 can match
  // only there. The same idiom checks the beginnings of error messages further down, where the
  // rest of the text may vary.
  EXPECT_EQ(m["mail_options"][0].get<std::string>().rfind("SIZE=", 0), 0u);

  // Arrays compare in order, so this pins the sequence of the headers as well as the absence of
  // any extra one.
  EXPECT_EQ(m["header_names"],
            nlohmann::json::array({"MIME-Version", "Date", "Message-ID", "From", "To", "Subject",
                                   "Content-Type", "Content-Transfer-Encoding"}));
  const auto& h = m["headers"];
  EXPECT_EQ(h["MIME-Version"], "1.0");
  // The date comes from the ManualClock holding kNow and not from the system time, which is why an
  // exact text can be expected.
  EXPECT_EQ(h["Date"], "Mon, 21 Dec 2026 05:41:28 +0000");
  // The part before the at sign is left open; only the domain, which matches that of the From
  // address, is fixed.
  EXPECT_TRUE(std::string(h["Message-ID"]).ends_with("@example.com>"));
  EXPECT_EQ(h["From"], "Quillora Team <noreply@example.com>");
  EXPECT_EQ(h["To"], "alice@example.org");
  // Compared with the original text, so the non-ASCII subject must decode back to exactly what was
  // passed in.
  EXPECT_EQ(h["Subject"], subject);
  EXPECT_EQ(h["Content-Transfer-Encoding"], "quoted-printable");
  EXPECT_FALSE(m["multipart"]);
  EXPECT_EQ(m["content_type"], "text/html");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_TRUE(m["defects"].empty());

  // Line ends travel as CRLF (and the composer ends the last line); otherwise the body arrives
  // byte for byte as sent.
  std::string got = m["body"];
  // Drops a carriage return only when a line feed follows, so "a\r\nb" becomes "a\nb" while a lone
  // carriage return stays and would make the comparison fail.
  std::string normalized;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n') {
      continue;
    }
    normalized += got[i];
  }
  // The body ends in "</html>" with no line break, so the one the composer adds is expected on
  // top.
  EXPECT_EQ(normalized, body + "\n");
  // No line on the wire is longer than SMTP and quoted-printable allow.
  const std::string raw = m["raw"];
  // Walks the raw message line by line. For "ab\r\ncd" the first line runs from 0 to 2, the next
  // one starts at 4, and the missing final CRLF ends the loop after "cd" has been measured.
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find("\r\n", start);
    const auto length = (end == std::string::npos ? raw.size() : end) - start;
    // The length leaves out the CRLF. Headers are measured as well as the body, so the long
    // encoded subject has to be folded too.
    EXPECT_LE(length, 76u) << raw.substr(start, 80);
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
}

TEST_F(EmailSenderTest, LineBreaksInHeaderValuesCannotAddHeaders) {
  auto settings = SmtpSettings(plain_->Port());
  // Written unaltered into the From header, this value would end the line and start a header of
  // its own. The subject below tries the same with Bcc.
  settings.SMTPFromName = "Evil\r\nX-Injected: yes";
  auto sent = sender_.SendEmail(settings,
                                {"alice@example.org", "Hi\r\nBcc: victim@example.net", "<p>x</p>"});
  ASSERT_TRUE(sent) << sent.error().Message();
  const auto m = plain_->Messages().back();
  for (const auto& name : m["header_names"]) {
    EXPECT_NE(name, "Bcc");
    EXPECT_NE(name, "X-Injected");
  }
  // The address hidden in the subject must not reach the envelope either, or the server would
  // deliver to it.
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"alice@example.org"}));
  // The injected words are kept as plain subject text: the sender neutralises the line break and
  // does not cut the value off there.
  EXPECT_NE(std::string(m["headers"]["Subject"]).find("Bcc: victim@example.net"),
            std::string::npos);
}

TEST_F(EmailSenderTest, ANonAsciiOrQuotedFromNameAndAnEmptyOne) {
  struct Case {
    std::string name;
    std::string header;
  };
  // A comma separates addresses in a header, so a name containing one must be quoted, and quotes
  // inside the name need a backslash. With no name at all the bare address stands without angle
  // brackets.
  for (const Case& c :
       {Case{"Zoë \"Admin\", Team", "\"Zoë \\\"Admin\\\", Team\" <noreply@example.com>"},
        Case{"Ops, Team", "\"Ops, Team\" <noreply@example.com>"},
        Case{"", "noreply@example.com"}}) {
    auto settings = SmtpSettings(plain_->Port());
    settings.SMTPFromName = c.name;
    auto sent = sender_.SendEmail(settings, Message());
    ASSERT_TRUE(sent) << sent.error().Message();
    const auto m = plain_->Messages().back();
    EXPECT_EQ(m["headers"]["From"], c.header) << c.name;
  }
}

TEST_F(EmailSenderTest, AuthenticatesWithTheFirstOfferedOfPlainLoginAndCramMd5) {
  struct Case {
    std::string offered;
    std::string used;  // empty: the send fails
  };
  // The sender's own order of preference decides, not the server's: with "CRAM-MD5,LOGIN" offered
  // it takes LOGIN although CRAM-MD5 is listed first. CRAM-MD5 is used when nothing preferred is
  // there, and an unknown mechanism alone fails the send.
  for (const Case& c :
       {Case{"PLAIN,LOGIN", "PLAIN"}, Case{"LOGIN", "LOGIN"}, Case{"CRAM-MD5,LOGIN", "LOGIN"},
        Case{"CRAM-MD5", "CRAM-MD5"}, Case{"XOTHER", ""}}) {
    // The offered mechanisms are fixed when a server is constructed, so each case needs a new one,
    // which also starts with no messages.
    SmtpTestServer server(
        {.mode = "plain", .user = "mailer", .password = "s3cret", .mechanisms = c.offered});
    auto settings = SmtpSettings(server.Port());
    SetCredentials(settings, "mailer", "s3cret");
    auto sent = sender_.SendEmail(settings, Message());
    if (c.used.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(),
                "unable to connect to SMTP server: the server offers none of the AUTH mechanisms "
                "PLAIN, LOGIN and CRAM-MD5 (it offers: XOTHER)");
      // The failure comes before any mail is handed over; the sender does not fall back to sending
      // without a login.
      EXPECT_TRUE(server.Messages().empty());
      continue;
    }
    ASSERT_TRUE(sent) << c.offered << ": " << sent.error().Message();
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["auth"]["mechanism"], c.used) << c.offered;
    EXPECT_EQ(messages[0]["auth"]["login"], "mailer");
  }
}

TEST_F(EmailSenderTest, CredentialsApplyOnlyWithAUserNameAndAnOfferedAuth) {
  // A password without a user name: no AUTH at all.
  auto settings = SmtpSettings(plain_->Port());
  // The password is valid and the server offers AUTH, so the empty user name is the only thing
  // that can keep the login from happening.
  SetCredentials(settings, "", "s3cret");
  ASSERT_TRUE(sender_.SendEmail(settings, Message()));
  EXPECT_TRUE(plain_->Messages().back()["auth"].is_null());

  // A user name against a server that offers no AUTH: sent unauthenticated.
  SmtpTestServer noAuth({.mode = "plain", .user = "", .password = "", .mechanisms = "none"});
  settings = SmtpSettings(noAuth.Port());
  SetCredentials(settings, "mailer", "s3cret");
  ASSERT_TRUE(sender_.SendEmail(settings, Message()));
  ASSERT_EQ(noAuth.Messages().size(), 1u);
  EXPECT_TRUE(noAuth.Messages()[0]["auth"].is_null());

  // A wrong password is refused while connecting.
  settings = SmtpSettings(plain_->Port());
  // Unlike the missing AUTH above, a login that was tried and refused fails the send, and it is
  // reported as a connection error rather than a message error.
  SetCredentials(settings, "mailer", "wrong");
  auto sent = sender_.SendEmail(settings, Message());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().rfind("unable to connect to SMTP server: ", 0), 0u)
      << sent.error().Message();
}

TEST_F(EmailSenderTest, StartTlsAndImplicitTlsCheckTheCertificateAgainstTheHost) {
  for (const std::string mode : {"starttls", "smtps"}) {
    SmtpTestServer server({.mode = mode, .user = "mailer", .password = "s3cret"});
    // The settings and the test server name implicit TLS differently: "ssltls" here, "smtps"
    // there.
    const std::string encryption = mode == "starttls" ? "starttls" : "ssltls";
    auto settings = SmtpSettings(server.Port(), encryption, "localhost");
    SetCredentials(settings, "mailer", "s3cret");
    auto sent = sender_.SendEmail(settings, Message());
    ASSERT_TRUE(sent) << mode << ": " << sent.error().Message();
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_TRUE(server.Messages()[0]["tls"]) << mode;
    EXPECT_EQ(server.Messages()[0]["auth"]["mechanism"], "PLAIN") << mode;

    // The certificate names localhost, not 127.0.0.1.
    sent = sender_.SendEmail(SmtpSettings(server.Port(), encryption, "127.0.0.1"), Message());
    ASSERT_FALSE(sent) << mode;
    EXPECT_EQ(sent.error().Message().rfind("unable to connect to SMTP server: ", 0), 0u)
        << sent.error().Message();
    // Nor does the system's list of authorities know the certificate.
    SmtpEmailSender systemTrust(std::make_shared<ManualClock>(kNow));
    EXPECT_FALSE(
        systemTrust.SendEmail(SmtpSettings(server.Port(), encryption, "localhost"), Message()))
        << mode;
    // Still the one message from the first send, so both refused connections ended before any mail
    // was delivered.
    EXPECT_EQ(server.Messages().size(), 1u);
  }
  // "none" never starts TLS, even where the server offers it.
  SmtpTestServer server({.mode = "starttls", .user = "", .password = "", .mechanisms = "none"});
  // This must succeed in plain text against a server that offers STARTTLS, so the offer alone does
  // not upgrade the connection.
  ASSERT_TRUE(sender_.SendEmail(SmtpSettings(server.Port(), "none", "localhost"), Message()));
  EXPECT_FALSE(server.Messages()[0]["tls"]);
}

TEST_F(EmailSenderTest, FailuresCarryTheTextsCallersShow) {
  // A refused recipient.
  auto sent = sender_.SendEmail(SmtpSettings(plain_->Port()), Message("refused@example.org"));
  ASSERT_FALSE(sent);
  // The text carries both the status code and the server's own reply, so the whole string is
  // compared here and not just its beginning.
  EXPECT_EQ(sent.error().Message(),
            "unable to send SMTP message: RCPT failed: 550 (the server replied \"550 5.1.1 "
            "Mailbox unavailable\")");

  // Nobody listening.
  sent = sender_.SendEmail(SmtpSettings(testing::ClosedPort()), Message());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().rfind("unable to connect to SMTP server: ", 0), 0u)
      << sent.error().Message();

  // Settled before any connection: the encryption and the stored password.
  for (const std::string encryption : {"", "SSLTLS", "StartTLS"}) {
    sent = sender_.SendEmail(SmtpSettings(plain_->Port(), encryption), Message());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(),
              "unable to parse the SMTP encryption: invalid SMTP encryption " + encryption);
  }
  auto settings = SmtpSettings(plain_->Port());
  // No user name is set, yet the send fails: a stored password is decrypted whether or not a login
  // would follow.
  settings.SMTPPasswordEncrypted = "not encrypted";
  sent = sender_.SendEmail(settings, Message());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().rfind("unable to decrypt the SMTP password: ", 0), 0u);

  // Addresses that would not survive a header or an SMTP command.
  for (const std::string to :
       {"alice@example.org\r\nRCPT TO:<bob@example.org>", "Alice <a@b.c>", "no-at-sign", ""}) {
    sent = sender_.SendEmail(SmtpSettings(plain_->Port()), Message(to));
    ASSERT_FALSE(sent) << to;
    EXPECT_EQ(sent.error().Message().rfind("unable to send SMTP message: invalid recipient", 0), 0u)
        << sent.error().Message();
  }
  // A host that is not a host name.
  sent = sender_.SendEmail(SmtpSettings(plain_->Port(), "none", "evil.example/path?x"), Message());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().rfind("unable to connect to SMTP server: invalid host", 0), 0u)
      << sent.error().Message();
}

}  // namespace
}  // namespace quillora::core
