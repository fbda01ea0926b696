/*
 * Runs InputSanitizer over a table of exact input and output pairs, then over very deep nesting
 * with looser checks. The result is plain text, not HTML: entities come out decoded, and tags that
 * arrive entity-encoded are removed like literal ones.
 */
#include "security/sanitizer.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::security {
namespace {

TEST(InputSanitizerTest, RemovesMarkupAndKeepsText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Ordinary tags lose only themselves; script, style, title, iframe, object and the like take
  // their content along. In the long nested row b, c, e and f sit inside iframe or object, leaving
  // "adg". The German word is split because the e after \x9f would be read as another hex digit.
  const Case cases[] = {
      {"<b>hi</b>", "hi"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", ""},
      {"a < b", "a < b"},
      {"a & b > c", "a & b > c"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"O'Brien \"Bob\"", "O'Brien \"Bob\""},
      {"  spaced out  ", "  spaced out  "},
      {"<a href=\"https://example.com\" onclick=\"x()\">link</a> text", "link text"},
      {"<p>one</p><p>two</p>", "onetwo"},
      {"x<!-- hidden -->y", "xy"},
      {"&lt;!-- hidden --&gt;z", "z"},
      {"<img src=x onerror=alert(1)>name", "name"},
      {"<script>alert(1)</script>ok", "ok"},
      {"<style>b{}</style><title>t</title>ok", "ok"},
      {"<iframe src=x><b>inner</b></iframe>ok", "ok"},
      {"<noscript><p>no</p></noscript>ok", "ok"},
      {"<noembed>no</noembed><noframes>no</noframes>ok", "ok"},
      {"<object data=x><param name=a>fallback</object>ok", "ok"},
      {"<nostyle>no</nostyle><NoStyle>no</NoStyle>ok", "ok"},
      {"<div>a<iframe>b<script>c</script></iframe>d<object>e<b>f</b></object>g</div>", "adg"},
      {"&lt;b&gt;bold&lt;/b&gt;", "bold"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e &eacute;",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xc3\xa9"},
      {"", ""},
  };
  const InputSanitizer sanitizer;
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizer.Sanitize(c.input), c.expected) << c.input;
  }
}

TEST(InputSanitizerTest, DeepNestingStillLeavesNoMarkup) {
  const InputSanitizer sanitizer;
  for (int depth : {2000, 4000}) {
    std::string nested;
    for (int i = 0; i < depth; ++i) {
      nested += "<div><b>";
    }
    nested += "text";
    const std::string out = sanitizer.Sanitize(nested);
    EXPECT_EQ(out.find('<'), std::string::npos) << depth;
    // Only the ending is pinned at these depths.
    EXPECT_TRUE(out.ends_with("text")) << depth << ": " << out.substr(0, 40);
  }
}

}  // namespace
}  // namespace quillora::security
