// The console's client pages over the real server where a browser cannot reach the fault: the
// secret generator when the server's random source fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"
#include "support/random_sources.hpp"

namespace quillora::testing {
namespace {

class ConsolePagesTest : public ConsoleFixture {
 protected:
  std::string AdminSession() {
    const std::string scope = std::string("openid ") + kManageAccount + " " + kAdminWebsite;
    return BrowserSession({{"Jwt", server::ToSessionValue(Mint(root_, scope))}});
  }
};

class FailingRandomTest : public ConsolePagesTest {
 protected:
  void SetUp() override {
    random_ = std::make_shared<FunctionRandom>([](void*, std::size_t) { return false; });
    ConsolePagesTest::SetUp();
  }
};

TEST_F(FailingRandomTest, GenerateNewSecretAnswersAServerErrorNeverAnEmptySecret) {
  LogCapture log;
  const HttpResponse res = GetWith("/admin/clients/generate-new-secret", AdminSession());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body.value("error", ""), "server_error");
  EXPECT_FALSE(body.contains("NewSecret"));
  EXPECT_TRUE(log.Contains("unable to generate a client secret: the random source failed"))
      << log.Text();
}

}  // namespace
}  // namespace quillora::testing
