#include "database/page_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillsum::database {
namespace {

// The server applies "id > ?" to the very value it returns, so no table or
// view makes it send a row at or below the cursor; only something between
// the program and the server could. The rule is therefore also tested on its
// own, where any sequence of ids can be fed to it.
TEST(pageOrder, table) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct testCase {
    std::string name;
    std::optional<std::int64_t> cursor;
    std::vector<std::int64_t> ids;
    std::string wantError;  // empty: every id admitted
  };
  const testCase cases[] = {
      {"first page", std::nullopt, {1, 2, 7}, ""},
      {"after the cursor", 3, {4, 9, 100}, ""},
      {"negative ids", std::nullopt, {lowest, -5, 0}, ""},
      {"up to the largest id", highest - 1, {highest}, ""},
      {"empty page", 5, {}, ""},
      {"repeats the cursor",
       5,
       {5, 6},
       "候选记录第 1 行的 id 5 不大于上一页末行的 id 5，分页顺序不可信"},
      {"below the cursor",
       7,
       {3, 8},
       "候选记录第 1 行的 id 3 不大于上一页末行的 id 7，分页顺序不可信"},
      {"back to the start",
       highest,
       {lowest},
       "候选记录第 1 行的 id -9223372036854775808 不大于上一页末行的 id "
       "9223372036854775807，分页顺序不可信"},
      {"repeats an id",
       std::nullopt,
       {1, 2, 2},
       "候选记录第 3 行的 id 2 不大于前一行的 id 2，分页顺序不可信"},
      {"falls within the page",
       1,
       {10, 9},
       "候选记录第 2 行的 id 9 不大于前一行的 id 10，分页顺序不可信"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    pageOrder order(tc.cursor);
    std::string got;
    for (std::int64_t id : tc.ids) {
      result<void> admitted = order.admit(id);
      if (!admitted) {
        got = admitted.error().text();
        break;
      }
    }
    EXPECT_EQ(got, tc.wantError);
  }
}

}  // namespace
}  // namespace quillsum::database
