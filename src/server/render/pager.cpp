/*
 * Works out which page links a list shows and turns them into template data. MakePager brings the
 * requested page into range first and derives the rest from it, so PaginatorData only formats and
 * links what it is given.
 */
#include "server/render/pager.hpp"

#include <algorithm>
#include <string>

#include "server/render/template_helpers.hpp"

namespace quillora::server::render {

Pager MakePager(std::int64_t total, std::int64_t page) {
  Pager p;
  total = std::max<std::int64_t>(total, 0);
  // Rounds up: 21 rows give (21 + 9) / 10 = 3 pages. No rows still give one page, which keeps the
  // clamp below valid.
  p.lastPage = std::max<std::int64_t>(1, (total + kPageSize - 1) / kPageSize);
  p.page = std::clamp<std::int64_t>(page, 1, p.lastPage);
  p.hasPrevious = p.page > 1;
  p.previous = p.hasPrevious ? p.page - 1 : p.page;
  p.hasNext = p.page * kPageSize < total;
  p.next = p.hasNext ? p.page + 1 : p.page;

  std::int64_t first = 1;
  std::int64_t last = p.lastPage;
  // The window is centred, then shifted whole when it crosses an end. With 20 pages, page 10 shows
  // 8 to 12, page 1 shows 1 to 5, and page 19 shows 16 to 20.
  if (p.lastPage > kPagerWindow) {
    first = p.page - kPagerWindow / 2;
    last = p.page + kPagerWindow / 2;
    if (first < 1) {
      first = 1;
      last = kPagerWindow;
    } else if (last > p.lastPage) {
      last = p.lastPage;
      first = p.lastPage - kPagerWindow + 1;
    }
  }
  if (first > 1) {
    p.pages.push_back({-1, false});
  }
  for (std::int64_t n = first; n <= last; ++n) {
    p.pages.push_back({n, n == p.page});
  }
  if (last < p.lastPage) {
    p.pages.push_back({-1, false});
  }
  return p;
}

kainjow::mustache::data PaginatorData(const Pager& pager, std::string_view baseLink) {
  using kainjow::mustache::data;
  data out{data::type::object};
  out.set("HasPrevious", pager.hasPrevious);
  out.set("Previous", std::to_string(pager.previous));
  out.set("PreviousHref", AddUrlParam(baseLink, "page", pager.previous));
  out.set("HasNext", pager.hasNext);
  out.set("Next", std::to_string(pager.next));
  out.set("NextHref", AddUrlParam(baseLink, "page", pager.next));
  data pages{data::type::list};
  for (const auto& entry : pager.pages) {
    data e{data::type::object};
    e.set("Num", std::to_string(entry.num));
    e.set("IsCurrent", entry.isCurrent);
    e.set("IsEllipsis", entry.num < 0);
    // An ellipsis carries -1 and gets no link of its own.
    if (entry.num > 0) {
      e.set("Href", AddUrlParam(baseLink, "page", entry.num));
    }
    pages.push_back(e);
  }
  out.set("Pages", pages);
  return out;
}

}  // namespace quillora::server::render
