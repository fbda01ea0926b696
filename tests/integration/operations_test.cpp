// What operators read: the metrics page (checked by promtool when installed) and readiness,
// through the real server on a real SQLite database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "data/database.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the endpoints that operators and monitoring read, against a server with a real database
// that holds settings and no user. One test sends varied traffic, then reads the metrics page and
// verifies that labels keep to a small set of values and that promtool accepts the text. The
// others check that the page is absent when disabled and that readiness answers while the database
// does. SettingsOnly supplies the database and WithMetrics wraps it into server options.
std::shared_ptr<data::Database> SettingsOnly() {
  std::shared_ptr<data::Database> shared = OpenTestDatabase();
  data::Settings s;
  s.AppName = "Quillora";
  s.Issuer = "http://127.0.0.1";
  s.SessionAuthenticationKey = std::string(64, 'a');
  s.SessionEncryptionKey = std::string(32, 'b');
  s.AESEncryptionKey = std::string(32, 'c');
  auto saved = shared->SaveSettings(s);
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns one.
  EXPECT_TRUE(saved) << saved.error().Message();
  return shared;
}

TestServer::Options WithMetrics(bool enabled) {
  TestServer::Options options;
  options.database = SettingsOnly();
  // Written out in both cases, so the tests do not depend on the default.
  options.config["Metrics.Enabled"] = enabled ? "true" : "false";
  return options;
}

// promtool's verdict on the text, or nothing when promtool is not installed (CI installs it).
std::optional<std::string> Promtool(const std::string& text) {
  // A missing tool gives nullopt, which the caller can tell from a verdict that rejects the page.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  // A writable array, because mkstemp puts the real name in place of the X characters.
  char name[] = "/tmp/quillora-metrics-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  {
    // The block closes the stream, so the whole text is in the file before promtool reads it.
    std::ofstream out(name, std::ios::binary);
    out << text;
  }
  const std::string command = std::string("promtool check metrics < ") + name + " 2>&1";
  std::string verdict;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) {
      verdict.append(buf, n);
    }
    // pclose gives the wait status, which is 0 only for a clean exit, so success ends in "exit 0".
    // If popen fails, the verdict stays empty and the caller's check fails.
    verdict += "exit " + std::to_string(pclose(p));
  }
  close(fd);
  std::remove(name);
  return verdict;
}

// The values of one label over every sample line.
std::set<std::string> LabelValues(const std::string& text, const std::string& label) {
  std::set<std::string> values;
  // Group 1 is the text between the quotes: for the label route, route="/health" yields /health.
  // The set drops repeats.
  const std::regex pattern(label + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    values.insert((*it)[1]);
  }
  return values;
}

TEST(MetricsTest, PageAfterTrafficIsValidAndLabelsHoldRoutePatternsOnly) {
  TestServer server(WithMetrics(true));
  // Ids and codes in paths and queries: none of them may become a label.
  Get(server.Url("/health"));
  // The same number 4711 appears in paths, queries, a form body and even a method name, so a
  // single search for it on the page shows whether any request text leaked into it.
  Get(server.Url("/admin/clients/4711/settings"));
  Get(server.Url("/nope/4711"));
  Get(server.Url("/static/4711.css"));
  Post(server.Url("/auth/token"), "grant_type=authorization_code&code=4711code");
  Get(server.Url("/auth/authorize?client_id=4711&code=4711"));
  Fetch("BREW4711", server.Url("/health"));
  Fetch("OPTIONS", server.Url("/auth/token"),
        {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});

  const HttpResponse page = Get(server.Url("/metrics"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(page.body, Not(HasSubstr("4711")));
  const std::set<std::string> routes = LabelValues(page.body, "route");
  // Requests are counted under their route pattern, so client 4711 appears as {clientId}. The path
  // /nope/4711 fits no route and is counted as "unmatched".
  for (const char* route : {"/health", "/admin/clients/{clientId}/settings", "/static/*",
                            "/auth/token", "/auth/authorize", "unmatched"}) {
    EXPECT_TRUE(routes.count(route)) << route << "\n" << page.body;
  }
  // The invented method BREW4711 has to appear as "other", or clients could create new label
  // values at will.
  EXPECT_THAT(LabelValues(page.body, "method"),
              ::testing::IsSubsetOf({"GET", "POST", "OPTIONS", "other"}));
  EXPECT_THAT(LabelValues(page.body, "status"),
              ::testing::IsSubsetOf({"1xx", "2xx", "3xx", "4xx", "5xx"}));
  EXPECT_THAT(page.body, HasSubstr("quillora_http_request_duration_seconds_bucket{route=\"/"
                                   "health\",method=\"GET\",status=\"2xx\",le=\"+Inf\"}"));
  for (const char* family : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                             "process_open_fds", "process_threads", "process_start_time_seconds",
                             "quillora_db_pool_connections", "quillora_tokens_issued_total"}) {
    // The space after the name keeps a longer metric name with the same beginning from matching.
    EXPECT_THAT(page.body, HasSubstr(std::string("# TYPE ") + family + " ")) << family;
  }

  const auto verdict = Promtool(page.body);
  // In CI a missing promtool is a failure, so the format check cannot drop out unnoticed.
  // Elsewhere the test is marked as skipped, after the checks above have run.
  if (!verdict) {
    if (std::getenv("CI") != nullptr) {
      FAIL() << "promtool is missing (Debian package prometheus, scripts/install-deps.sh)";
    }
    GTEST_SKIP() << "promtool not installed (Debian package prometheus): the page was not "
                    "checked against the exposition format";
  }
  EXPECT_THAT(*verdict, ::testing::EndsWith("exit 0")) << *verdict << "\n" << page.body;
}

TEST(MetricsTest, NoMetricsPageUnlessEnabled) {
  TestServer server(WithMetrics(false));
  EXPECT_EQ(Get(server.Url("/metrics")).status, 404);
}

TEST(ReadinessTest, ReadyWhileTheDatabaseAnswers) {
  TestServer server(WithMetrics(false));
  const HttpResponse ready = Get(server.Url("/health/ready"));
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  // A cached answer could report ready after the database has gone.
  EXPECT_EQ(ready.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Get(server.Url("/health")).body, "healthy");
}

}  // namespace
}  // namespace quillora::testing
