// The six e-mail bodies rendered in the e-mail layout from the real template tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/render/renderer.hpp"
#include "server/render/template_helpers.hpp"
#include "test_trees.hpp"

namespace quillora::server::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders each body with the same name and link, whether or not it uses them, so the flags in the
// table also show what a body must leave out.
TEST(EmailTemplatesTest, EachBodyInTheLayout) {
  auto templates = MakeDirectoryTree(testing::SourceDir() + "/web/templates");
  TemplateRenderer renderer(*templates);
  PageContext page;
  page.appName = "Acme";
  // The & shows whether the link is escaped; &amp; in the page is read back as & by a browser.
  const std::string link = "https://id.example.com/account/verify?code=a&b=c";
  const std::string escapedLink = "https://id.example.com/account/verify?code=a&amp;b=c";
  struct Case {
    std::string path;
    std::string title;
    bool named;
    bool linked;
    bool disregard;
  };
  for (const Case& c : {
           Case{"/emails/email_verification.html", "Email verification", true, true, false},
           Case{"/emails/email_forgot_password.html", "Forgot your password", true, true, true},
           Case{"/emails/email_newuser_set_password.html", "Create a password for your new account",
                true, true, true},
           Case{"/emails/email_register_activate.html", "Activate account", false, true, false},
           Case{"/emails/email_register_confirmation.html", "Activate account", false, true, false},
           Case{"/emails/email_test.html", "Test email", false, false, false},
       }) {
    nlohmann::json data = {{"name", "Zoë <Admin>"}, {"link", link}};
    auto html = renderer.Render(page, "/layouts/email_layout.html", c.path, ToData(data));
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(html) << c.path << ": " << html.error().Message();
    EXPECT_THAT(*html, Not(HasSubstr("{{"))) << c.path;
    EXPECT_THAT(*html, HasSubstr("<html lang=\"en\">"));
    EXPECT_THAT(*html, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(*html, HasSubstr("<title>Acme - " + c.title + "</title>")) << c.path;
    EXPECT_THAT(*html, HasSubstr("<main>"));
    EXPECT_THAT(*html, HasSubstr("The Acme team")) << c.path;
    // The ë must pass through as UTF-8 while the angle brackets are escaped.
    EXPECT_EQ(html->find("Zoë &lt;Admin&gt;") != std::string::npos, c.named) << c.path;
    if (c.linked) {
      // The link appears twice, as target and as visible text for copying, and is escaped in both
      // places.
      EXPECT_THAT(*html, HasSubstr("<a href=\"" + escapedLink + "\""));
      EXPECT_THAT(*html, HasSubstr(">" + escapedLink + "</a>"));
      EXPECT_THAT(*html, HasSubstr("copy it and paste it"));
    } else {
      // Covers the layout too, so a link added there would break the test e-mail's row.
      EXPECT_THAT(*html, Not(HasSubstr("<a ")));
    }
    // The disregard flag is judged by the <strong> tag alone, so using that tag in the layout or
    // another body would fail the rows marked false.
    EXPECT_EQ(html->find("<strong>") != std::string::npos, c.disregard) << c.path;
  }
}

}  // namespace
}  // namespace quillora::server::render
