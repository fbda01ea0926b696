/*
 * Checks the helpers behind page rendering: query building, JSON embedded in a page, menu matching
 * by path, vetting of link targets, the choice of a static file and the conversion of JSON to
 * template data. Several tests run a table of inputs through one function and print the failing
 * input. There is no shared fixture, but the log sink is global, so a test that replaces it has to
 * put it back.
 */
#include "server/render/template_helpers.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quillora::server::render {
namespace {

using ::testing::HasSubstr;

TEST(AddUrlParamTest, AddsTheParameterAndReencodesTheQuery) {
  struct Case {
    std::string url, key, value, expected;
  };
  // The result is sorted by key, and a key already present gains a second value: page=1&b=x plus
  // page=2 gives b=x&page=1&page=2. Pairs are decoded and encoded again, so flag becomes flag= and
  // a space becomes +. The empty piece and the one with the bad escape are dropped, while the
  // fragment stays at the end.
  const Case cases[] = {
      {"/admin/users?query=ana", "page", "2", "/admin/users?page=2&query=ana"},
      {"/admin/users", "page", "1", "/admin/users?page=1"},
      {"/list?page=1&b=x", "page", "2", "/list?b=x&page=1&page=2"},
      {"/s?q=a+b%21", "page", "3", "/s?page=3&q=a+b%21"},
      {"/s", "q", "a b&c=d/é", "/s?q=a+b%26c%3Dd%2F%C3%A9"},
      {"/s?flag&x=", "page", "2", "/s?flag=&page=2&x="},
      {"/s?a=1&&bad=%zz;x&c=2#top", "page", "2", "/s?a=1&c=2&page=2#top"},
      {"https://auth.example:8443/p?z=1", "a", "0", "https://auth.example:8443/p?a=0&z=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddUrlParam(c.url, c.key, c.value), c.expected) << c.url;
  }
  EXPECT_EQ(AddUrlParam("/admin/users?query=ana", "page", std::int64_t{2}),
            "/admin/users?page=2&query=ana");
}

TEST(AddUrlParamTest, UnparsableUrlIsReturnedWithAWarning) {
  std::vector<std::string> lines;
  log::SetSink([&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(AddUrlParam("/bad%zzpath", "page", "2"), "/bad%zzpath");
  EXPECT_EQ(AddUrlParam(":nothing", "page", "2"), ":nothing");
  EXPECT_EQ(AddUrlParam("/a\nb", "page", "2"), "/a\nb");
  // The sink refers to the local lines, so it is reset before the ASSERT, which can leave the test
  // early.
  log::SetSink({});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("unable to parse url /bad%zzpath"));
}

TEST(MarshalTest, JsonCannotCloseTheScriptElement) {
  // An ordered_json keeps insertion order, hence b before a in the expected text.
  nlohmann::ordered_json value = {{"b", "</script><b>&"}, {"a", 1}};
  EXPECT_EQ(Marshal(value), R"({"b":"\u003c/script\u003e\u003cb\u003e\u0026","a":1})");
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd, instead of
  // making the dump throw.
  EXPECT_EQ(Marshal(nlohmann::json("bad \xff utf8")), "\"bad \xef\xbf\xbd utf8\"");
}

TEST(VersionCommentTest, IsOneHtmlComment) {
  const std::string c = VersionComment();
  EXPECT_EQ(c.rfind("<!-- version: ", 0), 0u);
  EXPECT_THAT(c, HasSubstr("; build date: "));
  EXPECT_THAT(c, HasSubstr("; git commit: "));
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c.substr(c.size() - 3), "-->");
  EXPECT_NE(c[c.size() - 4], ' ');
  EXPECT_THAT(QuilloraVersion(), HasSubstr(" ("));
}

TEST(AdminPageTest, MenuEntriesFollowThePath) {
  struct Case {
    bool (*test)(std::string_view);
    std::string path;
    bool expected;
  };
  // A shared prefix is not enough: /admin/clientsx is no client page, and for groups
  // attributes/add counts while attributes/edit/9 does not.
  const Case cases[] = {
      {IsAdminClientPage, "/admin/clients", true},
      {IsAdminClientPage, "/admin/clients/3/oauth2-flows", true},
      {IsAdminClientPage, "/admin/clients/new", true},
      {IsAdminClientPage, "/admin/clients/generate-new-secret", false},
      {IsAdminClientPage, "/admin/clientsx", false},
      {IsAdminResourcePage, "/admin/resources/2/users-with-permission/add/5", true},
      {IsAdminResourcePage, "/admin/resources/2/groups-with-permission", true},
      {IsAdminResourcePage, "/admin/resources/validate-permission", false},
      {IsAdminGroupPage, "/admin/groups/3/members/search", true},
      {IsAdminGroupPage, "/admin/groups/3/attributes/add", true},
      {IsAdminGroupPage, "/admin/groups/3/attributes/edit/9", false},
      {IsAdminUserPage, "/admin/users", true},
      {IsAdminUserPage, "/admin/users/3/sessions", true},
      {IsAdminUserPage, "/admin/users/3/attributes/edit/9", false},
      {IsAdminSettingsEmailPage, "/admin/settings", true},
      {IsAdminSettingsEmailPage, "/admin/settings/email/send-test-email", true},
      {IsAdminSettingsEmailPage, "/admin/settings/sms", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.test(c.path), c.expected) << c.path;
  }
}

TEST(SafeHrefTest, OnlyHttpAndRelativeReferencesPass) {
  // A colon after the question mark does not end a scheme, so page?next=a:b passes. Browsers drop
  // tabs within a URL and spaces before it, so those spellings of javascript: must be refused too.
  const std::pair<std::string, std::string> cases[] = {
      {"https://app.example/cb", "https://app.example/cb"},
      {"HTTP://app.example", "HTTP://app.example"},
      {"/account/profile?x=1", "/account/profile?x=1"},
      {"page?next=a:b", "page?next=a:b"},
      {"javascript:alert(1)", "#"},
      {"JaVaScRiPt:alert(1)", "#"},
      {"java\tscript:alert(1)", "#"},
      {" javascript:alert(1)", "#"},
      {"data:text/html,x", "#"},
      {"", "#"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SafeHref(in), out) << in;
  }
}

TEST(GetRandomStaticFileTest, PicksEveryEntryAndFailsOnAnEmptyDirectory) {
  auto none = GetRandomStaticFile("images/left-panel", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "dir images/left-panel in static fs is empty, can't select a random file");

  std::set<std::string> seen;
  // If both files are equally likely, 200 draws miss one of them with a chance of 2^-199, so luck
  // does not fail the test.
  for (int i = 0; i < 200; ++i) {
    seen.insert(GetRandomStaticFile("images/left-panel", {"a.jpg", "b.png"}).value());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"/static/images/left-panel/a.jpg",
                                         "/static/images/left-panel/b.png"}));
}

TEST(ToDataTest, EmptyTextsAndNullAreFalse) {
  // Pairs led by a string make a JSON object, while {1, "", false} becomes an array, whose empty
  // and false elements still count towards its size.
  const Data d = ToData(nlohmann::json{
      {"s", "x"}, {"e", ""}, {"n", nullptr}, {"i", 7}, {"b", true}, {"l", {1, "", false}}});
  EXPECT_EQ(d.get("s")->string_value(), "x");
  EXPECT_TRUE(d.get("e")->is_false());
  EXPECT_TRUE(d.get("n")->is_false());
  EXPECT_EQ(d.get("i")->string_value(), "7");
  EXPECT_TRUE(d.get("b")->is_true());
  ASSERT_TRUE(d.get("l")->is_list());
  EXPECT_EQ(d.get("l")->list_value().size(), 3u);
}

}  // namespace
}  // namespace quillora::server::render
