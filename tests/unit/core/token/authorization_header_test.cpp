/*
 * Checks how ParseBasicAuthorization turns an Authorization header value into client credentials.
 * Three outcomes are kept apart: a decoded pair, an empty optional when the header is blank or
 * uses another scheme, and an error when the scheme is Basic but its content cannot be read.
 */
#include "core/token/authorization_header.hpp"

#include <gtest/gtest.h>

#include "security/crypto.hpp"

namespace quillora::core {
namespace {

TEST(BasicAuthorizationTest, DecodesFormUrlEncodedCredentials) {
  const auto b64 = [](const std::string& text) { return security::Base64Encode(text); };
  struct Case {
    std::string header;
    std::optional<BasicClientCredentials> expected;
  };
  // The text is split at its first colon before either half is form-decoded, so a%3Ab:c+d%25%2b
  // gives the id a:b and the secret c d%+. Decoding first would cut the id at a.
  const Case accepted[] = {
      {"", std::nullopt},
      {"Bearer abc", std::nullopt},
      {"Basically " + b64("a:b"), std::nullopt},
      {"Basic " + b64("app:s3cret"), BasicClientCredentials{"app", "s3cret"}},
      {"  basic   " + b64("a%3Ab:c+d%25%2b") + " ", BasicClientCredentials{"a:b", "c d%+"}},
      {"BASIC " + b64("spa:"), BasicClientCredentials{"spa", ""}},
      {"Basic " + b64("id:with:colons"), BasicClientCredentials{"id", "with:colons"}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.header);
    auto parsed = ParseBasicAuthorization(c.header);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ASSERT_EQ(parsed->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*parsed)->ClientId, c.expected->ClientId);
      EXPECT_EQ((*parsed)->ClientSecret, c.expected->ClientSecret);
    }
  }
  for (const std::string& header :
       {std::string("Basic"), std::string("Basic   "), "Basic " + std::string("***"),
        "Basic " + b64("no-colon"), "Basic " + b64("a%zz:b"), "Basic " + b64("a:b%4")}) {
    SCOPED_TRACE(header);
    EXPECT_FALSE(ParseBasicAuthorization(header));
  }
}

}  // namespace
}  // namespace quillora::core
