// Conditional and range answers of the file server.
#include "http/static_files.hpp"

#include <gtest/gtest.h>

namespace quillora::http {
namespace {

Response ServeWithHeaders(std::initializer_list<std::pair<const char*, const char*>> headers,
                          const std::string& content = "0123456789") {
  Headers h;
  for (const auto& [name, value] : headers) {
    h.Add(name, value);
  }
  auto req = MakeRequest("GET", "/static/file.txt", h);
  Response res;
  ServeContent(*req, res, "file.txt", content);
  return res;
}

TEST(ServeContentTest, RangesFollowRfc9110) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "416 requested range not satisfiable\n", "bytes */10"},
      {"bytes=-0", 416, "416 requested range not satisfiable\n", "bytes */10"},
      // Several ranges, other units and malformed ranges are served whole.
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
      {"bytes=a-b", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto res = ServeWithHeaders({{"Range", c.range}});
    EXPECT_EQ(res.Status(), c.status) << c.range;
    EXPECT_EQ(res.Body(), c.body) << c.range;
    EXPECT_EQ(res.Header().Get("Content-Range"), c.contentRange) << c.range;
  }
}

TEST(ServeContentTest, EtagDrivesNotModifiedAndIfRange) {
  const std::string etag = ServeWithHeaders({}).Header().Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_NE(ServeWithHeaders({}, "other").Header().Get("ETag"), etag);

  EXPECT_EQ(ServeWithHeaders({{"If-None-Match", etag.c_str()}}).Status(), 304);
  const std::string list = "\"x\", W/" + etag;
  EXPECT_EQ(ServeWithHeaders({{"If-None-Match", list.c_str()}}).Status(), 304);
  EXPECT_EQ(ServeWithHeaders({{"If-None-Match", "*"}}).Status(), 304);
  EXPECT_EQ(ServeWithHeaders({{"If-None-Match", "\"x\""}}).Status(), 200);

  EXPECT_EQ(ServeWithHeaders({{"Range", "bytes=0-0"}, {"If-Range", etag.c_str()}}).Status(), 206);
  EXPECT_EQ(ServeWithHeaders({{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}).Status(), 200);
}

TEST(ContentTypeTest, FollowsTheExtension) {
  EXPECT_EQ(ContentTypeForPath("main.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeForPath("utils.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeForPath("favicon/favicon.ICO"), "image/vnd.microsoft.icon");
  EXPECT_EQ(ContentTypeForPath("fonts/flags.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeForPath("images/left-panel/a.jpg"), "image/jpeg");
  EXPECT_EQ(ContentTypeForPath("dir.v2/README"), "application/octet-stream");
}

}  // namespace
}  // namespace quillora::http
