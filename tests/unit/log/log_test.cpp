#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

namespace quillora::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSink({});
    SetAuditEnabled(false);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormatHasTimeLevelMessageAndAttributes) {
  Info("hello", {{"request-id", "abc"}, {"path", "/a b"}});
  Warn("careful");
  Error("bad");
  Debug("dropped");
  ASSERT_EQ(lines_.size(), 3u);
  const std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INF|WRN|ERR) .*$)");
  for (const auto& l : lines_) {
    EXPECT_TRUE(std::regex_match(l, format)) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << "no colour outside a terminal";
  }
  EXPECT_NE(lines_[0].find(" INF hello request-id=abc path=\"/a b\""), std::string::npos);
  EXPECT_NE(lines_[1].find(" WRN careful"), std::string::npos);
  EXPECT_NE(lines_[2].find(" ERR bad"), std::string::npos);
}

TEST_F(LogTest, AuditWritesSortedJsonOnlyWhenEnabled) {
  LogAudit("created_client", {{"userId", std::int64_t{1}}, {"clientId", std::int64_t{2}}});
  EXPECT_TRUE(lines_.empty());

  SetAuditEnabled(true);
  LogAudit("created_client", {{"userId", std::int64_t{1}},
                              {"clientId", std::int64_t{2}},
                              {"name", std::string("<a&b>")},
                              {"ok", true}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" INF audit: created_client; details: "
                           "{\"clientId\":2,\"name\":\"\\u003ca\\u0026b\\u003e\",\"ok\":true,"
                           "\"userId\":1}"),
            std::string::npos)
      << lines_[0];
}

TEST_F(LogTest, AuditFallbackIsWrittenEvenWhenDisabled) {
  LogAudit("logout", {{"x", std::nan("")}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(" ERR failed to marshal audit details: "), std::string::npos);
  EXPECT_NE(lines_[1].find(" INF audit: logout; (unable to marshal details)"), std::string::npos);
}

}  // namespace
}  // namespace quillora::log
