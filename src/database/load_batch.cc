#include "database/store.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "database/firmware_columns.h"
#include "database/mysql/session.h"
#include "database/mysql/stored_rows.h"
#include "database/page_order.h"
#include "database/store_state.h"

namespace quillsum::database {

using mysql::columnKind;
using mysql::dateTime;
using mysql::param;
using mysql::session;
using mysql::storedRows;

namespace {

// The text the client gives when it does not convert date-time values:
// "YYYY-MM-DD HH:MM:SS", then a point and exactly `precision` digits; the
// zero date keeps the same layout with zeros.
std::string dateTimeText(const dateTime& t, int precision) {
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year,
                                 t.month, t.day, t.hour, t.minute, t.second);
  if (precision > 0) {
    std::string micros = fmt::format("{:06}", t.micros);
    text += '.';
    text.append(micros, 0, static_cast<std::size_t>(precision));
  }
  return text;
}

// How each column of the SELECT list is read: the key as a 64-bit integer,
// each guarded text as the server's text, the stamp broken down.
constexpr std::array<columnKind, pageColumnCount> pageKinds = [] {
  std::array<columnKind, pageColumnCount> kinds{};
  for (std::size_t i = 0; i < pageColumnCount; ++i) {
    switch (pageColumns[i].use) {
      case columnUse::key:
        kinds[i] = columnKind::integer;
        break;
      case columnUse::stamp:
        kinds[i] = columnKind::dateTime;
        break;
      default:
        kinds[i] = columnKind::text;
        break;
    }
  }
  return kinds;
}();

result<firmware> rowOf(const storedRows& page, int precision) {
  firmware f;
  for (std::size_t i = 0; i < pageColumnCount; ++i) {
    const firmwareColumn& c = pageColumns[i];
    switch (c.use) {
      case columnUse::key: {
        if (page.null(i)) return fail("候选记录的 id 为 NULL");
        const storedRows::integerValue id = page.integer(i);
        if (id.isUnsigned &&
            id.bits > static_cast<std::uint64_t>(
                          std::numeric_limits<std::int64_t>::max())) {
          return fail(fmt::format("id {} 超出有符号 64 位整数范围", id.bits));
        }
        f.ID = static_cast<std::int64_t>(id.bits);
        break;
      }
      case columnUse::stamp:
        if (!page.null(i)) {
          f.*c.field = {.text = dateTimeText(page.time(i), precision),
                        .present = true};
        }
        break;
      default:  // a guarded column
        if (!page.null(i)) {
          f.*c.field = {.text = std::string(page.text(i)), .present = true};
        }
        break;
    }
  }
  return f;
}

}  // namespace

result<std::vector<firmware>> store::loadBatch(
    const context& ctx, std::optional<std::int64_t> cursor,
    std::int64_t limit) const {
  result<session> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  std::vector<param> values{st->ownerParam()};
  if (cursor) values.push_back(param::integer(*cursor));
  values.push_back(param::integer(limit));
  result<storedRows> page =
      conn->query(ctx, candidateQuery(cursor.has_value()), values);
  if (!page) return std::unexpected(page.error());
  if (page->columnCount() != pageColumnCount) {
    return fail(fmt::format("候选查询返回 {} 列", page->columnCount()));
  }
  if (result<void> bound = page->bind(pageKinds); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<firmware> rows;
  rows.reserve(static_cast<std::size_t>(page->rowCount()));
  pageOrder order(cursor);
  for (;;) {
    result<storedRows::fetched> got = page->next();
    if (!got) return std::unexpected(got.error());
    if (*got == storedRows::fetched::end) break;
    if (*got == storedRows::fetched::truncated) {
      return fail(fmt::format("候选记录第 {} 行的值被截断", rows.size() + 1));
    }
    result<firmware> f = rowOf(*page, st->modifyTimePrecision);
    if (!f) return std::unexpected(f.error());
    if (result<void> ordered = order.admit(f->ID); !ordered) {
      return std::unexpected(ordered.error());
    }
    rows.push_back(std::move(*f));
  }
  return rows;
}

}  // namespace quillsum::database
