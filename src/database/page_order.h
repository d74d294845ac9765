#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "common/format.h"

namespace quillsum::database {

// Paging goes on after the last id of each page, so it relies on every page
// holding ids above the cursor, each above the one before. The server is
// not trusted with this: a proxy or a view in front of the table can send
// pages that would make the run hash rows twice or never get past a cursor.
// Fed each id of one page as it is read. One thread at a time.
class pageOrder {
 public:
  explicit pageOrder(std::optional<std::int64_t> after) : last(after) {}

  [[nodiscard]] result<void> admit(std::int64_t id) {
    ++row;
    if (last && id <= *last && row == 1) {
      return fail(fmt::format(
          "候选记录第 {} 行的 id {} 不大于上一页末行的 id {}，分页顺序不可信",
          row, id, *last));
    }
    if (last && id <= *last) {
      return fail(fmt::format(
          "候选记录第 {} 行的 id {} 不大于前一行的 id {}，分页顺序不可信", row,
          id, *last));
    }
    last = id;
    return {};
  }

 private:
  std::optional<std::int64_t> last;
  std::int64_t row = 0;
};

}  // namespace quillsum::database
