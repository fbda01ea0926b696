#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/multipart.hpp"
#include "http/request.hpp"

namespace quillora::http {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(MultipartTest, ReadsTextPartsAndSkipsFiles) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"grant_type\"\r\n"
      "\r\n"
      "client_credentials\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"scope\"\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "a b\r\n--c\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"x.txt\"\r\n"
      "\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto values = ParseMultipartForm(kType, body);
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->Get("grant_type"), "client_credentials");
  EXPECT_EQ(values->Get("scope"), "a b\r\n--c");
  EXPECT_FALSE(values->Has("upload"));
  EXPECT_TRUE(values->Has("empty"));
  EXPECT_EQ(values->Get("empty"), "");
}

TEST(MultipartTest, QuotedBoundaryAndEscapedNames) {
  const std::string body =
      "--a b\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"\r\n\r\nv\r\n--a b--";
  auto values = ParseMultipartForm("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", body);
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->Get("say \"hi\""), "v");
}

TEST(MultipartTest, MalformedBodiesAreRefused) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"multipart/form-data", "--XyZ--"},
      {"multipart/form-data; boundary=", "----"},
      {kType, "no delimiter at all"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
      {kType, "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--"},
      {kType, "--XyZjunk\r\n\r\nv\r\n--XyZ--"},
  };
  for (const auto& [type, body] : cases) {
    EXPECT_FALSE(ParseMultipartForm(type, body)) << type << " / " << body;
  }
}

TEST(MultipartTest, RequestFormValuePrefersTheMultipartBody) {
  Headers headers;
  headers.Add("Content-Type", kType);
  auto req = MakeRequest("POST", "/auth/token?client_id=query", headers,
                         "--XyZ\r\nContent-Disposition: form-data; name=\"client_id\"\r\n\r\n"
                         "body\r\n--XyZ--\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->FormValue("client_id"), "body");

  auto bad = MakeRequest("POST", "/auth/token", headers, "garbage");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace quillora::http
