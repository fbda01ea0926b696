// Query and form values, request building, headers, cookies and HTTP dates.
#include <gtest/gtest.h>

#include "http/basic_auth.hpp"
#include "http/cookie.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "security/crypto.hpp"

namespace quillora::http {
namespace {

TEST(QueryTest, ParsesRepeatedKeysAndEmptyValues) {
  auto v = ParseQuery("scope=openid+profile&a=1&a=2&flag&&empty=&x%5B%5D=%26");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Get("scope"), "openid profile");
  EXPECT_EQ(v->GetAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("flag"), "");
  EXPECT_EQ(v->Get("empty"), "");
  EXPECT_EQ(v->Get("x[]"), "&");
  EXPECT_EQ(v->Get("missing"), "");
  EXPECT_FALSE(ParseQuery("a=%zz"));
}

TEST(QueryTest, EncodesSortedAndEscaped) {
  Values v;
  v.Add("state", "a b&c");
  v.Add("code", "x/y");
  v.Add("code", "~z");
  EXPECT_EQ(v.Encode(), "code=x%2Fy&code=~z&state=a+b%26c");
  EXPECT_EQ(ParseQuery(v.Encode())->Get("state"), "a b&c");
}

TEST(UrlTest, AppendQueryKeepsExistingQueryAndFragment) {
  Values v;
  v.Add("code", "1");
  const std::pair<const char*, const char*> cases[] = {
      {"https://rp.example/cb", "https://rp.example/cb?code=1"},
      {"https://rp.example/cb?x=y", "https://rp.example/cb?x=y&code=1"},
      {"https://rp.example/cb?", "https://rp.example/cb?code=1"},
      {"https://rp.example/cb#frag", "https://rp.example/cb?code=1#frag"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(AppendQuery(url, v), expected);
  }
  EXPECT_EQ(AppendQuery("https://rp.example/cb", Values{}), "https://rp.example/cb");
}

TEST(MakeRequestTest, SplitsTargetAndParsesForms) {
  Headers h;
  h.Add("content-type", "application/x-www-form-urlencoded; charset=UTF-8");
  auto req = MakeRequest("POST", "/a%2Fb/c?x=1&x=2", h, "x=body&csrf_token=t%2B", "1.2.3.4:5");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/a/b/c");
  EXPECT_EQ(req->routePath, "/a/b/c");
  EXPECT_EQ(req->rawQuery, "x=1&x=2");
  EXPECT_EQ(req->query.GetAll("x").size(), 2u);
  EXPECT_EQ(req->FormValue("x"), "body");
  EXPECT_EQ(req->form.Get("csrf_token"), "t+");
  EXPECT_EQ(req->remoteAddr, "1.2.3.4:5");

  auto absolute = MakeRequest("GET", "http://host:8080/p?q=1");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/p");
  EXPECT_EQ(absolute->query.Get("q"), "1");

  // A body that is not a form is left alone.
  auto json = MakeRequest("POST", "/p", {}, "x=%zz");
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->form.empty());

  for (const char* bad : {"p", "", "/a%zz", "/a?b=%"}) {
    EXPECT_FALSE(MakeRequest("GET", bad)) << bad;
  }
  EXPECT_FALSE(MakeRequest("POST", "/p", h, "a=%zz"));
}

TEST(RequestTest, ContextValuesAreTyped) {
  Request req;
  req.context.Set("SessionIdentifier", std::string("sid"));
  req.context.Set("Count", 3);
  ASSERT_NE(req.context.Get<std::string>("SessionIdentifier"), nullptr);
  EXPECT_EQ(*req.context.Get<std::string>("SessionIdentifier"), "sid");
  EXPECT_EQ(req.context.Get<std::string>("Count"), nullptr);
  EXPECT_EQ(req.context.Get<int>("Missing"), nullptr);
  req.context.Erase("Count");
  EXPECT_FALSE(req.context.Has("Count"));
}

TEST(HeadersTest, CanonicalNamesAndCaseInsensitiveLookup) {
  const std::pair<const char*, const char*> names[] = {{"x-csrf-token", "X-Csrf-Token"},
                                                       {"CONTENT-TYPE", "Content-Type"},
                                                       {"www-authenticate", "Www-Authenticate"},
                                                       {"x_y", "X_y"},
                                                       {"bad name", "bad name"}};
  for (const auto& [in, out] : names) {
    EXPECT_EQ(CanonicalHeaderKey(in), out);
  }
  Headers h;
  h.Add("vary", "Origin");
  h.Add("Vary", "Cookie");
  h.Add("X-Request-Id", "abc");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Origin", "Cookie"}));
  h.Set("vary", "Accept-Encoding");
  EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
  h.Del("x-request-id");
  EXPECT_FALSE(h.Has("X-Request-Id"));
}

TEST(HttpDateTest, FormatsAndParsesImfFixdate) {
  const auto t = std::chrono::system_clock::from_time_t(1705399500);
  EXPECT_EQ(FormatHttpDate(t), "Tue, 16 Jan 2024 10:05:00 GMT");
  EXPECT_EQ(ParseHttpDate("Tue, 16 Jan 2024 10:05:00 GMT"), t);
  for (const char* bad : {"", "Tuesday, 16-Jan-24 10:05:00 GMT", "Tue, 16 Foo 2024 10:05:00 GMT",
                          "Tue, 16 Jan 2024 10:05:00 UTC",
                          // beyond the last second a time point holds (2262-04-11T23:47:16Z)
                          "Fri, 11 Apr 2262 23:47:17 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
  EXPECT_EQ(FormatHttpDate(*ParseHttpDate("Fri, 11 Apr 2262 23:47:16 GMT")),
            "Fri, 11 Apr 2262 23:47:16 GMT");
}

TEST(CookieTest, SerialisesEveryAttribute) {
  Cookie c;
  c.name = "quillora";
  c.value = "abc";
  c.path = "/";
  c.domain = "example.com";
  c.expires = std::chrono::system_clock::from_time_t(1705399500);
  c.maxAge = 3600;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = SameSite::Lax;
  EXPECT_EQ(SerializeCookie(c),
            "quillora=abc; Path=/; Domain=example.com; Expires=Tue, 16 Jan 2024 10:05:00 GMT; "
            "Max-Age=3600; HttpOnly; Secure; SameSite=Lax");

  Cookie expired;
  expired.name = "quillora";
  expired.path = "/";
  expired.maxAge = -1;
  EXPECT_EQ(SerializeCookie(expired), "quillora=; Path=/; Max-Age=0");

  // Characters that would end or split the header are dropped; blanks force quoting.
  Cookie odd;
  odd.name = "n";
  odd.value = "a;b\"c\\d e";
  EXPECT_EQ(SerializeCookie(odd), "n=\"abcd e\"");
}

TEST(CookieTest, ParsesRequestHeader) {
  auto pairs = ParseCookieHeader("a=1; b=\"two\";bad; =x; c=; d=x y; e=3");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "two"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"e", "3"}));

  Headers h;
  h.Add("Cookie", "x=1; quillora_csrf=first");
  h.Add("Cookie", "quillora_csrf=second");
  auto req = MakeRequest("GET", "/", h);
  EXPECT_EQ(req->CookieValue("quillora_csrf"), "first");
  EXPECT_FALSE(req->CookieValue("none"));
}

TEST(BasicAuthorizationTest, DecodesFormUrlEncodedCredentials) {
  const auto b64 = [](const std::string& text) { return security::Base64Encode(text); };
  struct Case {
    std::string header;
    std::optional<BasicCredentials> expected;
  };
  const Case accepted[] = {
      {"", std::nullopt},
      {"Bearer abc", std::nullopt},
      {"Basically " + b64("a:b"), std::nullopt},
      {"Basic " + b64("app:s3cret"), BasicCredentials{"app", "s3cret"}},
      {"  basic   " + b64("a%3Ab:c+d%25%2b") + " ", BasicCredentials{"a:b", "c d%+"}},
      {"BASIC " + b64("spa:"), BasicCredentials{"spa", ""}},
      {"Basic " + b64("id:with:colons"), BasicCredentials{"id", "with:colons"}},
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
}  // namespace quillora::http
