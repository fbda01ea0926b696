// Static files under /static, served from a directory tree through the real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::StartsWith;

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest()
      : dir_(MakeTree()),
        clock_(std::make_shared<ManualClock>(
            std::chrono::system_clock::from_time_t(1705399500))),  // 10:05:00 GMT
        server_(Options()) {}
  ~StaticFilesTest() override { std::filesystem::remove_all(dir_); }

  static std::filesystem::path MakeTree() {
    // The process id keeps test programs running side by side apart. Tests within one process
    // reuse the name, each after the previous fixture removed its tree.
    auto dir =
        std::filesystem::temp_directory_path() / ("quillora-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "favicon");
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the server starts.
    std::ofstream(dir / "main.css") << "body{color:red}";
    std::ofstream(dir / "favicon" / "icon.png") << "PNG";
    return dir;
  }

  TestServer::Options Options() {
    TestServer::Options options;
    options.clock = clock_;
    options.config = {{"StaticDir", dir_.string()}};
    return options;
  }

  // Members are initialised in this order. Options() reads dir_ and clock_, so server_ has to stay
  // last.
  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  TestServer server_;
};

TEST_F(StaticFilesTest, ServesFilesWithCachingHeaders) {
  auto res = Get(server_.Url("/static/main.css"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "body{color:red}");
  EXPECT_EQ(res.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=300");
  // The clock's 10:05:00 plus the max-age of 300 seconds gives 10:10:00.
  EXPECT_EQ(res.Header("Expires"), "Tue, 16 Jan 2024 10:10:00 GMT");
  EXPECT_EQ(res.Header("Vary"), "Accept-Encoding");
  // Beginning with a quote means a strong tag; a weak one would begin with W/.
  EXPECT_THAT(res.Header("ETag"), StartsWith("\""));

  auto png = Get(server_.Url("/static/favicon/icon.png"));
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
}

TEST_F(StaticFilesTest, DirectoryEditsShowWithoutRestart) {
  // The server is already running when this file appears, so a listing taken at startup would miss
  // it.
  std::ofstream(dir_ / "late.js") << "x()";
  EXPECT_EQ(Get(server_.Url("/static/late.js")).body, "x()");
}

TEST_F(StaticFilesTest, RedirectsTheBareFolderAndRefusesListings) {
  auto res = Get(server_.Url("/static"));
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/static/");
  // Covers folders with and without the slash, a missing file, plain and percent-encoded climbing,
  // and a path that shares the prefix but lacks the slash after it.
  for (const char* path :
       {"/static/", "/static/favicon/", "/static/favicon", "/static/none.css",
        "/static/../main.css", "/static/%2e%2e/%2e%2e/etc/passwd", "/staticmain.css"}) {
    EXPECT_EQ(Get(server_.Url(path)).status, 404) << path;
  }
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  const std::string etag = Get(server_.Url("/static/main.css")).Header("ETag");
  auto res = Get(server_.Url("/static/main.css"), {{"If-None-Match", etag}});
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(res.body, "");
  // The 304 repeats the caching header, so the client can renew the lifetime of its stored copy.
  EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(Get(server_.Url("/static/main.css"), {{"If-None-Match", "\"other\""}}).status, 200);

  res = Get(server_.Url("/static/main.css"), {{"Range", "bytes=0-3"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "body");
  // Both ends of a range are inclusive: 0-3 is four bytes, "body", out of 15.
  EXPECT_EQ(res.Header("Content-Range"), "bytes 0-3/15");

  // The start lies beyond the 15 bytes, so no part can be served and the answer states just the
  // full length.
  res = Get(server_.Url("/static/main.css"), {{"Range", "bytes=99-"}});
  EXPECT_EQ(res.status, 416);
  EXPECT_EQ(res.Header("Content-Range"), "bytes */15");
}

TEST_F(StaticFilesTest, HeadGivesTheLengthWithoutTheBody) {
  auto res = Fetch("HEAD", server_.Url("/static/main.css"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), "15");
  EXPECT_EQ(res.body, "");
}

}  // namespace
}  // namespace quillora::testing
