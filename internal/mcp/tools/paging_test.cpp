#include "internal/mcp/tools/paging.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tapwire::tools {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(PaginateTest, SelectsTheRunAndReportsTotalAndTruncation) {
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::int64_t defaultLimit;
    std::int64_t wantFirst;  // position of the page's first item in the list
    std::int64_t wantCount;
    bool wantTruncated;
  };
  const std::vector<int> list = {0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {0, 3, 50, 0, 3, true},
      {3, 3, 50, 3, 3, true},
      {4, 3, 50, 4, 3, false},  // ends exactly at the end
      {6, 3, 50, 6, 1, false},
      {7, 3, 50, 7, 0, false},  // at the end
      {100, 3, 50, 7, 0, false},
      {kMax, 3, 50, 7, 0, false},
      {-5, 3, 50, 0, 3, true},  // negative offset counts as 0
      {std::numeric_limits<std::int64_t>::min(), 3, 50, 0, 3, true},
      {0, 0, 2, 0, 2, true},  // limit 0 or less: the default
      {0, -1, 2, 0, 2, true},
      {5, 0, 2, 5, 2, false},
      {0, 7, 50, 0, 7, false},
      {0, 100, 50, 0, 7, false},   // no upper bound on the limit
      {1, kMax, 50, 1, 6, false},  // offset + limit does not fit 64 bits
      {6, kMax, 50, 6, 1, false},
      {0, 0, 50, 0, 7, false},
      {0, 0, 0, 0, 7, false},  // no default: no limit
      {2, -3, -1, 2, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "offset " << c.offset << " limit " << c.limit << " default " << c.defaultLimit);
    const Page<const int> page = paginate(list, c.offset, c.limit, c.defaultLimit);
    EXPECT_EQ(page.total, 7);
    EXPECT_EQ(page.truncated, c.wantTruncated);
    ASSERT_EQ(static_cast<std::int64_t>(page.items.size()), c.wantCount);
    // The page is a view into the list, not a copy.
    EXPECT_EQ(page.items.data(), list.data() + c.wantFirst);
  }
}

TEST(PaginateTest, EmptyListGivesEmptyPage) {
  const std::vector<std::string> empty;
  for (std::int64_t offset : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{3}}) {
    SCOPED_TRACE(offset);
    const auto page = paginate(empty, offset, 10, 500);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.total, 0);
    EXPECT_FALSE(page.truncated);
  }
}

TEST(PaginateTest, MutableListLetsItemsBeMovedOut) {
  std::vector<std::string> values = {"a", "b", "c", "d"};
  Page<std::string> page = paginate(values, 1, 2, 500);
  std::vector<std::string> out(std::make_move_iterator(page.items.begin()),
                               std::make_move_iterator(page.items.end()));
  EXPECT_EQ(out, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(page.total, 4);
  EXPECT_TRUE(page.truncated);
  static_assert(
      std::is_same_v<decltype(paginate(std::as_const(values), 0, 0, 1)), Page<const std::string>>);
}

}  // namespace
}  // namespace tapwire::tools
