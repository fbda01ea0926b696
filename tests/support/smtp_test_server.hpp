// A real SMTP server on loopback (tests/support/smtp_server.py on Debian's aiosmtpd), started
// by the test and stopped by its process id, and a throwaway TLS certificate for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillora::testing {

// A self-signed certificate for "localhost" (and no address), made with the openssl command.
struct TestCertificate {
  std::filesystem::path dir;
  std::string certFile;
  std::string keyFile;
};
// Made once per process, in a temporary directory removed at exit.
const TestCertificate& LocalhostCertificate();

class SmtpTestServer {
 public:
  struct Options {
    std::string mode = "plain";  // "plain", "starttls" or "smtps"
    std::string user;            // the one account AUTH accepts
    std::string password;
    std::string mechanisms = "PLAIN,LOGIN";  // offered; "none" for no AUTH
  };

  explicit SmtpTestServer(Options options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Every message accepted so far, oldest first, as the server recorded it.
  std::vector<nlohmann::json> Messages() const;

 private:
  std::filesystem::path outdir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (bound and released at once).
std::uint16_t ClosedPort();

}  // namespace quillora::testing
