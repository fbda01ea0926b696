// The pager of paginated lists: which page links to show around the current page.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace quillora::server::render {

inline constexpr std::int64_t kPageSize = 10;
inline constexpr std::int64_t kPagerWindow = 5;

struct PagerEntry {
  std::int64_t num = 0;  // -1 stands for an ellipsis
  bool isCurrent = false;
};

struct Pager {
  std::int64_t page = 1;  // the current page, clamped to 1..lastPage
  std::int64_t lastPage = 1;
  bool hasPrevious = false;
  std::int64_t previous = 1;
  bool hasNext = false;
  std::int64_t next = 1;
  std::vector<PagerEntry> pages;
};

// Pages of kPageSize rows over `total` rows, showing at most kPagerWindow page numbers.
Pager MakePager(std::int64_t total, std::int64_t page);

// The paginator partial's value: HasPrevious, Previous, PreviousHref, HasNext, Next, NextHref and
// Pages (Num, IsCurrent, IsEllipsis, Href), each link being `baseLink` with page=<n> added.
kainjow::mustache::data PaginatorData(const Pager& pager, std::string_view baseLink);

}  // namespace quillora::server::render
