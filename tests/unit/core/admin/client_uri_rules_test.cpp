/*
 * Table-driven tests pin down which client addresses are taken and the wording used to refuse the
 * rest. RedirectURIRefusal and WebOriginRefusal both return an empty optional for an accepted text
 * and otherwise a message, which is matched by a telling fragment rather than in full. Redirect
 * URIs may carry a path, a query and an app's own scheme, while web origins are held to scheme,
 * host and port.
 */
#include "core/admin/client_uri_rules.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::core {
namespace {

using ::testing::HasSubstr;

TEST(RedirectURIRulesTest, AcceptsAbsoluteURIsOfWebAndNativeApps) {
  const std::string accepted[] = {
      "https://app.example.com/callback",
      "https://app.example.com:8443/cb?tenant=1",
      "http://127.0.0.1:51234/callback",
      "http://localhost/callback",
      "http://[::1]:8080/cb",
      "com.example.app:/callback",
      "com.example.app://oauth/callback",
      "HTTPS://APP.EXAMPLE.COM/CB",
      "https://app.example.com/" + std::string(256 - 24, 'p'),
  };
  for (const std::string& uri : accepted) {
    EXPECT_EQ(RedirectURIRefusal(uri), std::nullopt) << uri;
  }
}

TEST(RedirectURIRulesTest, RefusesWhatIsNotASafeAbsoluteURI) {
  struct Case {
    std::string uri;
    std::string refusal;
  };
  // Only one character separates the last entry from the longest accepted one: 24 + 233 = 257. The
  // http and https schemes need a host, so "https:/app.example.com/cb" is refused although
  // "com.example.app:/callback" passes. A bare trailing "#" already counts as a fragment, and the
  // refused scheme is reported in lower case however it was typed.
  const Case cases[] = {
      {"", "is required"},
      {"javascript:alert(document.cookie)", "scheme javascript is not allowed"},
      {"JavaScript:alert(1)", "scheme javascript is not allowed"},
      {"data:text/html,<script>alert(1)</script>", "scheme data is not allowed"},
      {"vbscript:msgbox(1)", "scheme vbscript is not allowed"},
      {"file:///etc/passwd", "scheme file is not allowed"},
      {"blob:https://app.example.com/0b7c", "scheme blob is not allowed"},
      {"/callback", "absolute URI"},
      {"app.example.com/callback", "absolute URI"},
      {"//app.example.com/callback", "absolute URI"},
      {"1app:/callback", "absolute URI"},
      {"https://app.example.com/cb#frag", "fragment"},
      {"https://app.example.com/cb#", "fragment"},
      {"https://app.example.com/c b", "spaces or control characters"},
      {"https://app.example.com/cb\n", "spaces or control characters"},
      {"https:/app.example.com/cb", "must name a host"},
      {"https://:443/cb", "must name a host"},
      {"https://", "must name a host"},
      {"com.example.app:", "nothing after its scheme"},
      {"https://app.example.com/" + std::string(256 - 23, 'p'), "longer than 256 characters"},
  };
  for (const Case& c : cases) {
    const auto refusal = RedirectURIRefusal(c.uri);
    // The assertion must end the test here, because the next line dereferences the optional.
    ASSERT_TRUE(refusal.has_value()) << c.uri;
    EXPECT_THAT(*refusal, HasSubstr(c.refusal)) << c.uri;
  }
}

TEST(WebOriginRulesTest, AcceptsOnlyAnOriginOverHttpOrHttps) {
  for (const std::string origin :
       {"https://spa.example.com", "http://127.0.0.1:5173", "http://localhost:3000",
        "https://[::1]:8443", "https://spa.example.com:65535", "https://[::1]"}) {
    EXPECT_EQ(WebOriginRefusal(origin), std::nullopt) << origin;
  }
  struct Case {
    std::string origin;
    std::string refusal;
  };
  // A port runs from the first colon after the host, so ":1:2" is refused as a port and not as a
  // host. Percent escapes are not decoded, and a backslash ends the host just as a slash does. The
  // length case is 8 + 249 = 257 characters. The literal with the two-byte letter is split because
  // a hex escape would otherwise swallow the following "c" as another digit.
  const Case cases[] = {
      {"", "is required"},
      {"spa.example.com", "must start with http:// or https://"},
      {"javascript:alert(1)", "must start with http:// or https://"},
      {"ftp://spa.example.com", "must start with http:// or https://"},
      {"https:spa.example.com", "must start with http:// or https://"},
      {"https://", "must name a host"},
      {"https://:443", "must name a host"},
      {"https://spa.example.com/", "only the scheme, host and port"},
      {"https://spa.example.com/app", "only the scheme, host and port"},
      {"https://spa.example.com?x=1", "only the scheme, host and port"},
      {"https://user@spa.example.com", "only the scheme, host and port"},
      {"https://spa.example.com ", "spaces or control characters"},
      {"https://" + std::string(249, 'h'), "longer than 256 characters"},
      // What a browser never sends in an Origin header would never match.
      {"https://spa.example.com:443", "leave out the default port of https (443)"},
      {"http://spa.example.com:80", "leave out the default port of http (80)"},
      {"https://spa.example.com:", "port must be a number from 1 to 65535"},
      {"https://spa.example.com:0", "port must be a number from 1 to 65535"},
      {"https://spa.example.com:08443", "port must be a number from 1 to 65535"},
      {"https://spa.example.com:65536", "port must be a number from 1 to 65535"},
      {"https://spa.example.com:x", "port must be a number from 1 to 65535"},
      {"https://spa.example.com:1:2", "port must be a number from 1 to 65535"},
      {"https://b\xc3\xbc"
       "cher.example",
       "host may hold only"},
      {"https://sp%61.example.com", "host may hold only"},
      {"https://[::1", "host may hold only"},
      {"https://[]", "host may hold only"},
      {"https://[::1]x", "host may hold only"},
      {"https://a\\b.example", "only the scheme, host and port"},
  };
  for (const Case& c : cases) {
    const auto refusal = WebOriginRefusal(c.origin);
    ASSERT_TRUE(refusal.has_value()) << c.origin;
    EXPECT_THAT(*refusal, HasSubstr(c.refusal)) << c.origin;
  }
}

}  // namespace
}  // namespace quillora::core
