#pragma once

// The one paging rule of every listing tool, driven by the "limit" and "offset" arguments and
// reported as "total" and "truncated".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tapwire::tools {

// Page is a view of the run of a list that paginate selected; it does not own the items, so the
// list must outlive it. T is const when the list was.
template <class T>
struct Page {
  std::span<T> items;      // in the list's order; empty when the offset is past the end
  std::int64_t total = 0;  // length of the whole list, before offset and limit
  bool truncated = false;  // items remain after the page
};

// Selects the page of list that starts at offset (below 0 counts as 0) and holds at most limit
// items (0 or less means defaultLimit; a defaultLimit of 0 or less means no limit). An offset at
// or past the end gives an empty page that is not truncated. The next page starts at
// offset + limit. Never copies or reorders items and cannot fail.
template <class T>
Page<T> paginate(std::span<T> list, std::int64_t offset, std::int64_t limit,
                 std::int64_t defaultLimit) {
  const auto total = static_cast<std::int64_t>(list.size());
  Page<T> page{.items = {}, .total = total, .truncated = false};
  if (offset < 0) offset = 0;
  if (offset >= total) {
    page.items = list.subspan(list.size());
    return page;
  }
  if (limit <= 0) limit = defaultLimit;
  // Compared against what is left, never summed: offset + limit may not fit 64 bits.
  const std::int64_t rest = total - offset;
  const std::int64_t count = limit > 0 && limit < rest ? limit : rest;
  page.items = list.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
  page.truncated = count < rest;
  return page;
}

template <class T>
Page<const T> paginate(const std::vector<T>& list, std::int64_t offset, std::int64_t limit,
                       std::int64_t defaultLimit) {
  return paginate(std::span<const T>(list), offset, limit, defaultLimit);
}

// The page of a mutable list lets the caller move the selected items out.
template <class T>
Page<T> paginate(std::vector<T>& list, std::int64_t offset, std::int64_t limit,
                 std::int64_t defaultLimit) {
  return paginate(std::span<T>(list), offset, limit, defaultLimit);
}

// A page of a temporary list would dangle as soon as the statement ends.
template <class T>
void paginate(std::vector<T>&& list, std::int64_t offset, std::int64_t limit,
              std::int64_t defaultLimit) = delete;

}  // namespace tapwire::tools
