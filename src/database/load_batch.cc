#include "database/store.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "database/firmware_columns.h"
#include "database/page_order.h"
#include "database/pool_state.h"
#include "database/statement.h"
#include "database/store_state.h"

namespace quillsum::database {

namespace {

// What mysql_stmt_fetch returns for a failure, beside MYSQL_NO_DATA and
// MYSQL_DATA_TRUNCATED.
constexpr int fetchFailed = 1;

// The text the client gives when it does not convert date-time values:
// "YYYY-MM-DD HH:MM:SS", then a point and exactly `precision` digits; the
// zero date keeps the same layout with zeros.
std::string dateTimeText(const MYSQL_TIME& t, int precision) {
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year,
                                 t.month, t.day, t.hour, t.minute, t.second);
  if (precision > 0) {
    std::string micros = fmt::format("{:06}", t.second_part);
    text += '.';
    text.append(micros, 0, static_cast<std::size_t>(precision));
  }
  return text;
}

// Result buffers for one page, one per column of the SELECT list: the key
// as a 64-bit integer (unsigned when the column is), each guarded text
// sized to the longest value of the page, the stamp as the client's
// broken-down time.
struct rowBuffers {
  static constexpr std::size_t columns = pageColumnCount;
  std::array<MYSQL_BIND, columns> binds{};
  std::array<my_bool, columns> nulls{};
  std::array<unsigned long, columns> lengths{};
  std::array<std::vector<char>, columns> texts;
  std::uint64_t id = 0;
  bool idUnsigned = false;
  MYSQL_TIME time{};

  result<void> bind(MYSQL_STMT* s, MYSQL_RES* meta) {
    if (mysql_num_fields(meta) != columns) {
      return fail(fmt::format("候选查询返回 {} 列", mysql_num_fields(meta)));
    }
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (std::size_t i = 0; i < columns; ++i) {
      MYSQL_BIND& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      switch (pageColumns[i].use) {
        case columnUse::key:
          idUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &id;
          b.is_unsigned = idUnsigned;
          break;
        case columnUse::stamp:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &time;
          b.buffer_length = sizeof time;
          break;
        default:  // a guarded column, read as the server's text
          texts[i].resize(fields[i].max_length + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
          break;
      }
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) {
      return fail(mysql_stmt_error(s));
    }
    return {};
  }

  result<firmware> row(int precision) const {
    firmware f;
    for (std::size_t i = 0; i < columns; ++i) {
      const firmwareColumn& c = pageColumns[i];
      switch (c.use) {
        case columnUse::key:
          if (nulls[i]) return fail("候选记录的 id 为 NULL");
          if (idUnsigned &&
              id > static_cast<std::uint64_t>(
                       std::numeric_limits<std::int64_t>::max())) {
            return fail(fmt::format("id {} 超出有符号 64 位整数范围", id));
          }
          f.ID = static_cast<std::int64_t>(id);
          break;
        case columnUse::stamp:
          if (!nulls[i]) {
            f.*c.field = {.text = dateTimeText(time, precision),
                          .present = true};
          }
          break;
        default:  // a guarded column
          if (!nulls[i]) {
            f.*c.field = {.text = std::string(texts[i].data(), lengths[i]),
                          .present = true};
          }
          break;
      }
    }
    return f;
  }
};

}  // namespace

result<std::vector<firmware>> store::loadBatch(
    const context& ctx, std::optional<std::int64_t> cursor,
    std::int64_t limit) const {
  result<lease> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  result<statement> stmt =
      statement::prepare(ctx, **conn, candidateQuery(cursor.has_value()));
  if (!stmt) return std::unexpected(stmt.error());

  std::vector<param> values{st->ownerParam()};
  if (cursor) values.push_back(param::integer(*cursor));
  values.push_back(param::integer(limit));
  if (result<void> ran = stmt->execute(ctx, values, true); !ran) {
    return std::unexpected(ran.error());
  }

  MYSQL_STMT* s = stmt->get();
  mysqlResult meta(mysql_stmt_result_metadata(s));
  if (!meta) return std::unexpected(stmt->failure());
  rowBuffers buffers;
  if (result<void> bound = buffers.bind(s, meta.get()); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<firmware> rows;
  rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(s)));
  pageOrder order(cursor);
  for (;;) {
    // The rows are already in client memory, so fetching never waits.
    int got = mysql_stmt_fetch(s);
    if (got == MYSQL_NO_DATA) break;
    if (got == fetchFailed) return std::unexpected(stmt->failure());
    if (got == MYSQL_DATA_TRUNCATED) {
      return fail(fmt::format("候选记录第 {} 行的值被截断", rows.size() + 1));
    }
    result<firmware> f = buffers.row(st->modifyTimePrecision);
    if (!f) return std::unexpected(f.error());
    if (result<void> ordered = order.admit(f->ID); !ordered) {
      return std::unexpected(ordered.error());
    }
    rows.push_back(std::move(*f));
  }
  return rows;
}

}  // namespace quillsum::database
