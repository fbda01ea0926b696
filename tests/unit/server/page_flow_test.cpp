// The form reader and the lookups of the page flow: what a handler gets from what a browser
// sent.
#include "server/page_flow.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillora::server {
namespace {

// Fields are added and never replaced, so a repeated name keeps each of its values in order. The
// IdList cases depend on that.
http::Values Form(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Values values;
  for (const auto& [name, value] : fields) {
    values.Add(name, value);
  }
  return values;
}

TEST(FormReaderTest, TextTrimmedAndCheckbox) {
  const http::Values values = Form(
      {{"name", "  Ada \t"}, {"on", "on"}, {"yes", "true"}, {"upper", "ON"}, {"spaced", " on"}});
  const FormReader form(values);
  EXPECT_EQ(form.Text("name"), "  Ada \t");
  EXPECT_EQ(form.Trimmed("name"), "Ada");
  EXPECT_EQ(form.Text("absent"), "");
  EXPECT_TRUE(form.Checkbox("on"));
  // Only the exact text "on" counts as ticked. Other spellings, a leading space and a missing
  // field all read as unticked.
  for (const char* name : {"yes", "upper", "spaced", "absent"}) {
    EXPECT_FALSE(form.Checkbox(name)) << name;
  }
}

// Page never reports an error. Text that is not a whole number, such as "2x", gives 1, and so does
// anything below 1. A number too large for the integer type still goes to the limit on its own
// side: the maximum for a positive one, 1 for a negative one.
TEST(FormReaderTest, PageIsClampedToASaneRange) {
  const struct {
    const char* text;
    int page;
  } cases[] = {
      {"", 1},
      {"0", 1},
      {"-3", 1},
      {"x", 1},
      {"2x", 1},
      {"1", 1},
      {"7", 7},
      {"1000000", FormReader::kMaxPage},
      {"1000001", FormReader::kMaxPage},
      {"99999999999999999999999", FormReader::kMaxPage},
      {"-99999999999999999999999", 1},
  };
  for (const auto& c : cases) {
    const http::Values values = Form({{"page", c.text}});
    EXPECT_EQ(FormReader(values).Page(), c.page) << c.text;
  }
}

TEST(FormReaderTest, IdsAreUnsignedDecimals) {
  const http::Values values = Form({{"id", "42"},
                                    {"bad", "4a"},
                                    {"negative", "-1"},
                                    {"ids", "3"},
                                    {"ids", ""},
                                    {"ids", "1"},
                                    {"badIds", "2"},
                                    {"badIds", "x"},
                                    {"huge", "99999999999999999999999"}});
  const FormReader form(values);
  ASSERT_TRUE(form.Id("id"));
  EXPECT_EQ(*form.Id("id"), 42u);
  EXPECT_EQ(form.Id("absent").error().Message(), "absent is required");
  for (const char* name : {"bad", "negative", "huge"}) {
    const auto id = form.Id(name);
    ASSERT_FALSE(id) << name;
    // A malformed id is an ordinary error and not a validation error, and its message names the
    // field.
    EXPECT_FALSE(id.error().IsValidation()) << name;
    EXPECT_NE(id.error().Message().find("unable to parse " + std::string(name)), std::string::npos);
  }
  const auto ids = form.IdList("ids");
  ASSERT_TRUE(ids);
  // The values "3", "" and "1" give 3 and 1: blank entries are skipped and the sent order is kept.
  EXPECT_EQ(*ids, (std::vector<data::Id>{3, 1}));
  // A missing list is an empty list, while a missing single id is an error. One malformed entry
  // fails the whole list.
  EXPECT_TRUE(form.IdList("absent")->empty());
  EXPECT_FALSE(form.IdList("badIds"));
}

TEST(PageFlowTest, PathIdAndRequire) {
  http::Request req;
  req.pathParams = {{"userId", "12"}, {"groupId", ""}};
  EXPECT_EQ(*PathId(req, "userId"), 12u);
  // A parameter that is present but empty gives the same error as one that is not there at all.
  EXPECT_EQ(PathId(req, "groupId").error().Message(), "groupId is required");
  EXPECT_EQ(PathId(req, "clientId").error().Message(), "clientId is required");

  // Require removes two layers, the Result and the optional. An empty optional becomes a "not
  // found" error with the given name, while an earlier failure passes through with its message
  // unchanged.
  EXPECT_EQ(*Require(Result<std::optional<int>>(5), "user"), 5);
  EXPECT_EQ(Require(Result<std::optional<int>>(std::nullopt), "user").error().Message(),
            "user not found");
  const auto failed = Require(Result<std::optional<int>>(Fail("unable to load: gone")), "user");
  EXPECT_EQ(failed.error().Message(), "unable to load: gone");
}

}  // namespace
}  // namespace quillora::server
