#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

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

class JsonLogTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    SetFormat(Format::Json);
  }
  void TearDown() override {
    SetFormat(Format::Console);
    LogTest::TearDown();
  }
};

TEST_F(JsonLogTest, EachRecordIsOneJsonObject) {
  Info("hello \"there\"\nsecond line", {{"request-id", "abc"}, {"path", "/a b"}});
  Error("bad");
  Debug("dropped");
  SetAuditEnabled(true);
  LogAudit("created_client", {{"clientId", std::int64_t{2}}, {"userId", std::int64_t{1}}});
  ASSERT_EQ(lines_.size(), 3u);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  const auto first = nlohmann::json::parse(lines_[0]);
  EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << first["time"];
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["message"], "hello \"there\"\nsecond line");
  EXPECT_EQ(first["attributes"], nlohmann::json({{"request-id", "abc"}, {"path", "/a b"}}));
  const auto second = nlohmann::json::parse(lines_[1]);
  EXPECT_EQ(second["level"], "ERROR");
  EXPECT_FALSE(second.contains("attributes"));
  // The audit record keeps its console message and carries the event and details as JSON.
  const auto audit = nlohmann::json::parse(lines_[2]);
  EXPECT_EQ(audit["message"], R"(audit: created_client; details: {"clientId":2,"userId":1})");
  EXPECT_EQ(audit["audit"], nlohmann::json({{"event", "created_client"},
                                            {"details", {{"clientId", 2}, {"userId", 1}}}}));
}

TEST_F(JsonLogTest, InvalidUtf8IsReplacedNotThrownOn) {
  Warn("bad \xff byte", {{"value", "\xc3"}});
  ASSERT_EQ(lines_.size(), 1u);
  const auto record = nlohmann::json::parse(lines_[0]);
  EXPECT_EQ(record["level"], "WARN");
  EXPECT_NE(record["message"].get<std::string>().find("bad "), std::string::npos);
}

TEST(LogFormatTest, ParseFormat) {
  EXPECT_EQ(ParseFormat("console"), Format::Console);
  EXPECT_EQ(ParseFormat("json"), Format::Json);
  EXPECT_EQ(ParseFormat("JSON"), std::nullopt);
  EXPECT_EQ(ParseFormat(""), std::nullopt);
}

}  // namespace
}  // namespace quillora::log
