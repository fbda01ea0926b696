// The message composer's encodings and the reachability probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/senders/email_sender.hpp"
#include "core/senders/tcp_probe.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

// Splits on CRLF only, so a lone \n stays inside its line. Text ending in CRLF yields a final
// empty element, because the loop still runs when start equals the size: "a\r\n" gives "a" and "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find("\r\n", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
  return out;
}

TEST(QuotedPrintableTest, EncodesWhatMustBeAndKeepsLinesShort) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Whitespace is escaped only where it ends a line or the text: the space inside "plain text"
  // stays, the one before \n becomes =20. A bare \n comes out as CRLF, and an existing CRLF is not
  // doubled.
  for (const Case& c : {
           Case{"plain text", "plain text"},
           Case{"a=b", "a=3Db"},
           Case{"ü", "=C3=BC"},
           Case{"trailing \nline\t", "trailing=20\r\nline=09"},
           Case{"one\r\ntwo\nthree", "one\r\ntwo\r\nthree"},
           Case{"nul\x01", "nul=01"},
       }) {
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out) << c.in;
  }
  // 2000 plain bytes force soft breaks in ordinary text; the 200 equals signs grow to 600 bytes of
  // escapes, so breaks must also fall between escapes.
  std::string longText(2000, 'x');
  longText.append("é").append(200, '=');
  const std::string encoded = EncodeQuotedPrintable(longText);
  for (const auto& line : Lines(encoded)) {
    // Lines() removes just the CRLF, so the "=" of a soft break counts towards the 76.
    EXPECT_LE(line.size(), 76u);
    // A soft break never cuts an escape in two.
    EXPECT_FALSE(line.size() >= 2 && line[line.size() - 2] == '=' && line.back() != '=');
  }
}

TEST(HeaderWordsTest, WordsFitTheirLinesAndNeverSplitACharacter) {
  const std::string text = "Grüße – " + std::string(40, 'a') + " ✓✓✓✓✓✓✓✓✓✓✓✓✓✓✓✓ Ende";
  // The encoder is told that 9 bytes of the first line are already taken by the header name.
  const std::string encoded = EncodeHeaderWords(text, std::string_view("Subject: ").size());
  std::string decoded;
  bool first = true;
  for (auto line : Lines(encoded)) {
    // Continuation lines are measured with their leading space, which is erased only afterwards.
    EXPECT_LE(line.size() + (first ? 9 : 0), 76u) << line;
    if (!first) {
      ASSERT_EQ(line.front(), ' ');
      line.erase(0, 1);
    }
    first = false;
    ASSERT_TRUE(line.starts_with("=?UTF-8?B?") && line.ends_with("?=")) << line;
    // The prefix is 10 bytes and the suffix 2, so the Base64 payload starts at 10 and is 12
    // shorter than the line.
    auto part = security::Base64Decode(line.substr(10, line.size() - 12));
    ASSERT_TRUE(part);
    // Each word is whole UTF-8 on its own: it does not start with a continuation byte.
    EXPECT_NE(static_cast<unsigned char>((*part)[0]) & 0xC0, 0x80);
    decoded += *part;
  }
  EXPECT_EQ(decoded, text);
}

TEST(ComposeEmailTest, HeadersAndRefusedAddresses) {
  EmailMessageInput input{"Team",
                          "noreply@example.com",
                          "bob@example.org",
                          "Hello",
                          "<p>x</p>",
                          TimePoint(std::chrono::seconds(0)),
                          "abc123"};
  auto message = ComposeEmailMessage(input);
  ASSERT_TRUE(message);
  // The whole message is compared, so header order counts too. The Message-ID takes its domain
  // from the sender's address.
  EXPECT_EQ(*message,
            "MIME-Version: 1.0\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "Message-ID: <abc123@example.com>\r\n"
            "From: Team <noreply@example.com>\r\n"
            "To: bob@example.org\r\n"
            "Subject: Hello\r\n"
            "Content-Type: text/html; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>x</p>\r\n");

  // CR and LF each become one space, hence the two spaces expected after "Line".
  input.Subject = "Line\r\nBcc: x@example.net";
  input.FromName = "Ünïcode\nX-Evil: 1";
  message = ComposeEmailMessage(input);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("Subject: Line  Bcc: x@example.net\r\n"), std::string::npos);
  EXPECT_EQ(message->find("\r\nX-Evil"), std::string::npos);
  EXPECT_EQ(message->find("\r\nBcc"), std::string::npos);

  for (const std::string bad : {"", "bob", "bob@", "@example.org", "bob@exa mple.org",
                                "bob@example.org\r\nRCPT TO:<eve@example.net>", "a..b@example.org",
                                "Bob <bob@example.org>", "bob@example.org>"}) {
    // The same input composed successfully just above, so the address alone causes the refusal.
    input.To = bad;
    EXPECT_FALSE(ComposeEmailMessage(input)) << bad;
    EXPECT_FALSE(IsPlainEmailAddress(bad)) << bad;
  }
  for (const std::string good :
       {"bob@example.org", "o'neil+tag@mail.example.co.uk", "x@[127.0.0.1]"}) {
    EXPECT_TRUE(IsPlainEmailAddress(good)) << good;
  }
}

TEST(TcpProbeTest, AddressesAndOutcomes) {
  EXPECT_EQ(JoinHostPort("::1", 25), "[::1]:25");
  EXPECT_EQ(JoinHostPort("mail.example.com", 587), "mail.example.com:587");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 465), "127.0.0.1:465");

  // The port is left at zero for the kernel to choose, and getsockname reads it back. No accept is
  // needed: the kernel completes connections into the listen backlog.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto reached = TestTCPConnection("127.0.0.1", port);
  EXPECT_TRUE(reached) << reached.error().Message();
  // Closing the listener is what makes the next probe of the same port fail.
  close(fd);

  auto refused = TestTCPConnection("127.0.0.1", port);
  ASSERT_FALSE(refused);
  // rfind with position 0 is a prefix test, which leaves the system's own error text free to vary.
  EXPECT_EQ(refused.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << refused.error().Message();
  auto v6 = TestTCPConnection("::1", port);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message().rfind("dial tcp [::1]:" + std::to_string(port) + ": ", 0), 0u);
  // Only a host: nothing else of a URL comes in with it.
  auto injected = TestTCPConnection("127.0.0.1/x?y", port);
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().Message().find("invalid host"), std::string::npos);
}

}  // namespace
}  // namespace quillora::core
