/*
 * Runs an SMTP server as a child process for the lifetime of an object and makes the certificate
 * its TLS modes need. The constructor gives the child a fresh directory and learns its port from
 * the first line of its output. After that, messages reach the test as JSON files in the
 * directory, which Messages() reads back in order. The destructor ends the child before it deletes
 * the directory.
 */
#include "support/smtp_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_database.hpp"

// POSIX leaves this declaration to the program; passing it on gives the children this process's
// environment.
extern char** environ;

namespace quillora::testing {
namespace {

// A non-empty environment variable wins. Otherwise the root is cut out of this file's compiled-in
// path: "/src/q/tests/support/x.cpp" gives "/src/q".
std::string SourceDir() {
  if (const char* dir = std::getenv("QUILLORA_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/support/"));
}

std::filesystem::path FreshTempDir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / RandomName(prefix);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a program to its end; true when it exits with status 0.
bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    // posix_spawn wants pointers to non-const characters. They point into argv's strings, which
    // outlive the call, and a null pointer ends the list.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal counts as a failure too, whatever its status holds.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const TestCertificate& LocalhostCertificate() {
  static const TestCertificate cert = [] {
    TestCertificate c;
    c.dir = FreshTempDir("quillora_cert_");
    c.certFile = (c.dir / "cert.pem").string();
    c.keyFile = (c.dir / "key.pem").string();
    // -nodes leaves the key without a passphrase, so the server can load it unattended. The host
    // name is also given as subjectAltName, where TLS clients look for it.
    const bool made = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           c.keyFile, "-out", c.certFile, "-days", "2", "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=DNS:localhost"});
    if (!made) {
      // A throw leaves the static uninitialised, so the next call tries again.
      throw std::runtime_error("openssl could not make the test certificate");
    }
    std::atexit([] { std::filesystem::remove_all(LocalhostCertificate().dir); });
    return c;
  }();
  return cert;
}

SmtpTestServer::SmtpTestServer(Options options) : outdir_(FreshTempDir("quillora_smtp_")) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", SourceDir() + "/tests/support/smtp_server.py",
      "--outdir",         outdir_.string(),
      "--mode",           options.mode,
      "--mechanisms",     options.mechanisms};
  if (options.mode != "plain") {
    const auto& cert = LocalhostCertificate();
    argv.insert(argv.end(), {"--cert", cert.certFile, "--key", cert.keyFile});
  }
  if (!options.user.empty()) {
    argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
  }
  // These pointers refer to argv's strings, so argv must not change from here until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its own log (tracebacks of refused TLS handshakes, say) stays beside the messages.
  const std::string logFile = (outdir_ / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT,
                                   0600);
  // The child already has the write end as its standard output, so it needs neither original
  // descriptor.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end: while it stayed open, the read below would never see
  // the end of the pipe if the child died early.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("unable to start the SMTP test server");
  }
  // The first line is the port; reading it waits exactly as long as start-up takes.
  std::string line;
  char c = 0;
  // Ends at the line feed or when the child closes its output. In the second case line may be
  // empty, and atoi turns that into port 0, which is reported as a failed start.
  while (read(out[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(out[0]);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) {
    throw std::runtime_error("the SMTP test server did not start (is python3-aiosmtpd installed?)");
  }
}

SmtpTestServer::~SmtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and makes sure it writes nothing more into the directory removed
    // next.
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, as an exception leaving a
  // destructor would end the process.
  std::filesystem::remove_all(outdir_, ec);
}

std::vector<nlohmann::json> SmtpTestServer::Messages() const {
  std::vector<std::pair<int, nlohmann::json>> found;
  for (const auto& entry : std::filesystem::directory_iterator(outdir_)) {
    // The server's own server.log lies in the same directory.
    if (entry.path().extension() != ".json") {
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    found.emplace_back(std::atoi(entry.path().stem().c_str()), nlohmann::json::parse(text.str()));
  }
  // Directory order is unspecified, so the number in the file name decides. It is compared as a
  // number, because as text "10" would come before "2".
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<nlohmann::json> out;
  for (auto& [n, message] : found) {
    out.push_back(std::move(message));
  }
  return out;
}

std::uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname() then tells which one, in network byte
  // order.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quillora::testing
