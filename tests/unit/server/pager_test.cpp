/*
 * Checks how a row total and a requested page become a row of page links, and how that row becomes
 * template data. The first test turns each pager into a short string, so the window of pages, the
 * ellipses and the current page are compared at once with the previous and next targets. The
 * second passes a pager on to the data builder and checks the links, which keep the existing
 * query.
 */
#include "server/render/pager.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillora::server::render {
namespace {

// Page numbers as text, "..." for an ellipsis and "[n]" for the current page.
std::string Layout(const Pager& p) {
  // A negative number marks an ellipsis, so it is tested before the current-page flag.
  std::string out;
  for (const auto& e : p.pages) {
    if (!out.empty()) {
      out += ' ';
    }
    out += e.num < 0     ? "..."
           : e.isCurrent ? "[" + std::to_string(e.num) + "]"
                         : std::to_string(e.num);
  }
  return out;
}

TEST(PagerTest, WindowAroundTheCurrentPage) {
  struct Case {
    std::int64_t total, page;
    std::string pages;
    bool hasPrevious;
    std::int64_t previous;
    bool hasNext;
    std::int64_t next;
  };
  // A page holds 10 rows, so 11 rows make 2 pages and 120 make 12. At most five numbers are shown,
  // centred on the current page and shifted at the ends: page 10 of 12 shows 8 to 12. Requests out
  // of range move to the nearest page, and no rows still give one page. Without a previous or next
  // page, that number is the current page.
  const Case cases[] = {
      {0, 1, "[1]", false, 1, false, 1},
      {0, 5, "[1]", false, 1, false, 1},  // beyond the last page
      {7, -3, "[1]", false, 1, false, 1},
      {10, 1, "[1]", false, 1, false, 1},
      {11, 2, "1 [2]", true, 1, false, 2},
      {45, 1, "[1] 2 3 4 5", false, 1, true, 2},
      {50, 5, "1 2 3 4 [5]", true, 4, false, 5},
      {51, 6, "... 2 3 4 5 [6]", true, 5, false, 6},
      {120, 1, "[1] 2 3 4 5 ...", false, 1, true, 2},
      {120, 3, "1 2 [3] 4 5 ...", true, 2, true, 4},
      {120, 4, "... 2 3 [4] 5 6 ...", true, 3, true, 5},
      {120, 6, "... 4 5 [6] 7 8 ...", true, 5, true, 7},
      {120, 10, "... 8 9 [10] 11 12", true, 9, true, 11},
      {120, 12, "... 8 9 10 11 [12]", true, 11, false, 12},
      {120, 99, "... 8 9 10 11 [12]", true, 11, false, 12},
  };
  for (const auto& c : cases) {
    const Pager p = MakePager(c.total, c.page);
    const std::string name = std::to_string(c.total) + " rows, page " + std::to_string(c.page);
    EXPECT_EQ(Layout(p), c.pages) << name;
    EXPECT_EQ(p.hasPrevious, c.hasPrevious) << name;
    EXPECT_EQ(p.previous, c.previous) << name;
    EXPECT_EQ(p.hasNext, c.hasNext) << name;
    EXPECT_EQ(p.next, c.next) << name;
  }
}

TEST(PagerTest, PaginatorDataLinksEveryPage) {
  const auto data = PaginatorData(MakePager(120, 6), "/admin/users?query=ana");
  EXPECT_EQ(data.get("PreviousHref")->string_value(), "/admin/users?page=5&query=ana");
  EXPECT_EQ(data.get("NextHref")->string_value(), "/admin/users?page=7&query=ana");
  const auto& pages = data.get("Pages")->list_value();
  // Page 6 of 12 gives an ellipsis, the pages 4 to 8 and another ellipsis, seven entries in all.
  // Entry 1 is therefore page 4 and entry 3 is the current page.
  ASSERT_EQ(pages.size(), 7u);
  EXPECT_TRUE(pages.front().get("IsEllipsis")->is_true());
  EXPECT_EQ(pages.front().get("Href"), nullptr);
  EXPECT_EQ(pages[1].get("Href")->string_value(), "/admin/users?page=4&query=ana");
  EXPECT_TRUE(pages[3].get("IsCurrent")->is_true());
}

}  // namespace
}  // namespace quillora::server::render
