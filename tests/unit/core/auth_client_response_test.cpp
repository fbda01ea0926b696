/*
 * Checks how an authorization result, either an error or a code, is put into a form that reaches
 * the client: a redirect URL or the fields of a form to post. ErrorResponseForClient and
 * CodeResponseForClient take the redirect URI, the mode as text, the payload, the state and the
 * issuer, and return a ClientResponse. Query and fragment modes fill its Location, form_post fills
 * FormAction and FormFields. URLs are compared as whole strings, so parameter order and escaping
 * are part of what is fixed here. The query codec and the check on form targets are also tested on
 * their own.
 */
#include "core/auth/client_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillora::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// RFC 9207: every answer names the issuer, encoded as any other parameter.
constexpr const char* kIssuer = "https://id.example/realm";

// ResponseModeFromString falls back to Query for text it does not know, so its result cannot tell
// a caller that the mode was bad; IsSupportedResponseMode gives that answer. Both match exactly:
// "Fragment" becomes Query, and "form_post " with a trailing space is unsupported. Empty text is
// supported and stands for Query.
TEST(ClientResponseTest, ResponseModes) {
  EXPECT_EQ(ResponseModeFromString(""), ResponseMode::Query);
  EXPECT_EQ(ResponseModeFromString("query"), ResponseMode::Query);
  EXPECT_EQ(ResponseModeFromString("fragment"), ResponseMode::Fragment);
  EXPECT_EQ(ResponseModeFromString("form_post"), ResponseMode::FormPost);
  EXPECT_EQ(ResponseModeFromString("Fragment"), ResponseMode::Query);
  EXPECT_EQ(ResponseModeFromString("web_message"), ResponseMode::Query);
  for (const char* ok : {"", "query", "fragment", "form_post"}) {
    EXPECT_TRUE(IsSupportedResponseMode(ok)) << ok;
  }
  for (const char* bad : {"QUERY", "form_post ", "web_message", " "}) {
    EXPECT_FALSE(IsSupportedResponseMode(bad)) << bad;
  }
}

// Error and description are the same in each row; only URI, mode and state vary. In query mode the
// URI's own parameters are decoded, merged with the new ones and sorted by name: "z=1&a=x%20y"
// comes out with a=x+y first and z=1 last, and "#top" goes back on the end. In fragment mode the
// existing query stays as it was, and an old fragment gives way to the parameters.
TEST(ClientResponseTest, ErrorDelivery) {
  const struct {
    const char* what;
    const char* redirectURI;
    const char* mode;
    const char* state;
    const char* location;
  } cases[] = {
      {"query, names in ascending order", "https://app.example/cb", "", "xyz",
       "https://app.example/cb?error=invalid_scope&error_description=Bad+scope%3A+%27a%2Fb%27.+"
       "%C3%A9&iss=https%3A%2F%2Fid.example%2Frealm&state=xyz"},
      {"query keeps the URI's own parameters and fragment",
       "https://app.example/cb?z=1&a=x%20y#top", "query", "xyz",
       "https://app.example/cb?a=x+y&error=invalid_scope&error_description=Bad+scope%3A+%27a%2Fb%"
       "27.+%C3%A9&iss=https%3A%2F%2Fid.example%2Frealm&state=xyz&z=1#top"},
      {"a blank state is left out", "https://app.example/cb", "query", "  \t",
       "https://app.example/cb?error=invalid_scope&error_description=Bad+scope%3A+%27a%2Fb%27.+"
       "%C3%A9&iss=https%3A%2F%2Fid.example%2Frealm"},
      {"an unsupported mode answers by query", "https://app.example/cb", "web_message", "",
       "https://app.example/cb?error=invalid_scope&error_description=Bad+scope%3A+%27a%2Fb%27.+"
       "%C3%A9&iss=https%3A%2F%2Fid.example%2Frealm"},
      {"fragment", "https://app.example/cb?keep=1", "fragment", "s 1",
       "https://app.example/cb?keep=1#error=invalid_scope&error_description=Bad+scope%3A+%27a%"
       "2Fb%27.+%C3%A9&iss=https%3A%2F%2Fid.example%2Frealm&state=s+1"},
      {"fragment replaces a registered fragment", "myapp://cb#old", "fragment", "",
       "myapp://"
       "cb#error=invalid_scope&error_description=Bad+scope%3A+%27a%2Fb%27.+%C3%A9&iss=https%3A%2F%"
       "2Fid.example%2Frealm"},
  };
  for (const auto& c : cases) {
    const ClientResponse r = ErrorResponseForClient(c.redirectURI, c.mode, "invalid_scope",
                                                    "Bad scope: 'a/b'. \xC3\xA9", c.state, kIssuer);
    EXPECT_TRUE(r.IsRedirect()) << c.what;
    EXPECT_EQ(r.Location, c.location) << c.what;
  }
}

// Here the parameters travel as form fields, so the URI, "?x=1" included, becomes the action
// unchanged. The fields hold raw values, with no URL escaping, and state comes before iss, unlike
// in the name-sorted query. Location stays empty, so a caller has to look at IsRedirect or Mode
// first.
TEST(ClientResponseTest, ErrorDeliveryByFormPost) {
  const ClientResponse withState = ErrorResponseForClient(
      "https://app.example/cb?x=1", "form_post", "access_denied", "No consent", "abc", kIssuer);
  EXPECT_FALSE(withState.IsRedirect());
  EXPECT_EQ(withState.Mode, ResponseMode::FormPost);
  EXPECT_EQ(withState.FormAction, "https://app.example/cb?x=1");
  EXPECT_TRUE(withState.Location.empty());
  EXPECT_THAT(withState.FormFields,
              ElementsAre(Pair("error", "access_denied"), Pair("error_description", "No consent"),
                          Pair("state", "abc"), Pair("iss", kIssuer)));

  // The page always posts a state, empty when there is none to return.
  const ClientResponse blank = ErrorResponseForClient(
      "https://app.example/cb", "form_post", "access_denied", "No consent", "   ", kIssuer);
  EXPECT_THAT(blank.FormFields,
              ElementsAre(Pair("error", "access_denied"), Pair("error_description", "No consent"),
                          Pair("state", ""), Pair("iss", kIssuer)));
}

// The code takes its sorted place among the URI's own names: a, b, code, iss. A state of "a&b=c"
// is sent as a%26b%3Dc, since unescaped it would split into two parameters.
TEST(ClientResponseTest, CodeDelivery) {
  const struct {
    const char* what;
    const char* redirectURI;
    const char* mode;
    const char* state;
    const char* location;
  } cases[] = {
      {"query without a state sends none", "https://app.example/cb?b=2&a=1", "", "",
       "https://app.example/cb?a=1&b=2&code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm"},
      {"query with a state", "https://app.example/cb", "query", "a&b=c",
       "https://app.example/cb?code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm&state=a%26b%3Dc"},
      {"a name already in the query keeps both values, its own first",
       "https://app.example/cb?state=mine", "query", "theirs",
       "https://app.example/"
       "cb?code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm&state=mine&state=theirs"},
      {"fragment without a state", "https://app.example/cb", "fragment", "",
       "https://app.example/cb#code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm"},
      {"a blank state counts as none", "https://app.example/cb", "fragment", " \t",
       "https://app.example/cb#code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm"},
      {"fragment with a state", "https://app.example/cb", "fragment", "s 1",
       "https://app.example/cb#code=C0DE&iss=https%3A%2F%2Fid.example%2Frealm&state=s+1"},
  };
  for (const auto& c : cases) {
    const ClientResponse r = CodeResponseForClient(c.redirectURI, c.mode, "C0DE", c.state, kIssuer);
    EXPECT_TRUE(r.IsRedirect()) << c.what;
    EXPECT_EQ(r.Location, c.location) << c.what;
  }

  // With a blank state the code form has no state field at all, whereas the error form posts an
  // empty one. The two functions cannot share one rule for this without breaking a test.
  const ClientResponse post =
      CodeResponseForClient("https://app.example/cb", "form_post", "C0DE", "  ", kIssuer);
  EXPECT_EQ(post.FormAction, "https://app.example/cb");
  EXPECT_THAT(post.FormFields, ElementsAre(Pair("code", "C0DE"), Pair("iss", kIssuer)));
  const ClientResponse postState =
      CodeResponseForClient("https://app.example/cb", "form_post", "C0DE", "s1", kIssuer);
  EXPECT_THAT(postState.FormFields,
              ElementsAre(Pair("code", "C0DE"), Pair("state", "s1"), Pair("iss", kIssuer)));
}

// Parsing never fails on odd input: the empty piece in "&&" is skipped, "c" gets an empty value,
// "=v" keeps an empty name, and the broken escapes "%zz" and "%4" stay as literal text. In
// "x+y%2Bz" the plus becomes a space and %2B a plus, in one pass.
TEST(ClientResponseTest, QueryCodec) {
  EXPECT_THAT(ParseQuery("a=1&&b=x+y%2Bz&c&=v&d=%zz&e=%4"),
              ElementsAre(Pair("a", "1"), Pair("b", "x y+z"), Pair("c", ""), Pair("", "v"),
                          Pair("d", "%zz"), Pair("e", "%4")));
  EXPECT_TRUE(ParseQuery("").empty());
  // Names sort by byte value, so "A" comes before "a". Equal names keep the order they were given
  // in, which is why b=2 precedes b=1.
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "z"}, {"b", "1"}, {"A", "~-._*!"}}),
            "A=~-._%2A%21&a=z&b=2&b=1");
  EXPECT_EQ(FormEncode({}), "");
  // A URI with nothing after "?" gains the parameters alone.
  EXPECT_EQ(CodeResponseForClient("https://app.example/cb?", "", "c", "s", kIssuer).Location,
            "https://app.example/cb?code=c&iss=https%3A%2F%2Fid.example%2Frealm&state=s");
}

// Ordinary web schemes and an app's own schemes pass, including names with dots, plus and minus
// signs. Browsers drop tabs and newlines inside a URL, so "java\tscript:" would still run as
// script and is refused too, as is a leading space. A target with no scheme, an empty one, or one
// starting with a digit is also refused.
TEST(ClientResponseTest, FormPostActionsThatCouldRunScriptAreRefused) {
  for (const char* uri : {"https://app.example/cb", "http://127.0.0.1:9/cb",
                          "com.example.app:/oauth2redirect", "my-app+v1.x://cb"}) {
    EXPECT_TRUE(IsSafeFormPostAction(uri)) << uri;
  }
  for (const char* uri :
       {"javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<script>x</script>",
        "vbscript:msgbox", "blob:https://app.example/1", " javascript:alert(1)",
        "java\tscript:alert(1)", "java\nscript:alert(1)", "/relative/path", ":nothing", "",
        "1http://x"}) {
    EXPECT_FALSE(IsSafeFormPostAction(uri)) << uri;
  }
}

}  // namespace
}  // namespace quillora::core
