#include <array>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "database/connection_pool.h"
#include "database/page_order.h"
#include "database/statement.h"
#include "database/store_state.h"

namespace quillsum::database {

namespace {

constexpr int columnCount = 7;
constexpr int textColumns = 5;  // storage_zone .. file_key
constexpr int idColumn = 0, timeColumn = 6;

std::string candidateQuery(bool afterCursor) {
  std::string sql = fmt::format(
      "SELECT id, storage_zone, bucket_name, file_path, file_name, file_key, "
      "modify_time FROM t_firmware WHERE create_user = ? AND {}",
      missingDigest);
  if (afterCursor) sql += " AND id > ?";
  sql += " ORDER BY id LIMIT ?";
  return sql;
}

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

// Result buffers for one page: the id as a 64-bit integer (unsigned when
// the column is), the five texts sized to the longest value of the page,
// modify_time as the client's broken-down time.
struct rowBuffers {
  std::array<MYSQL_BIND, columnCount> binds{};
  std::array<my_bool, columnCount> nulls{};
  std::array<unsigned long, columnCount> lengths{};
  std::array<std::vector<char>, textColumns> texts;
  std::uint64_t id = 0;
  bool idUnsigned = false;
  MYSQL_TIME time{};

  result<void> bind(MYSQL_STMT* s, MYSQL_RES* meta) {
    if (mysql_num_fields(meta) != columnCount) {
      return fail(fmt::format("候选查询返回 {} 列", mysql_num_fields(meta)));
    }
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (int i = 0; i < columnCount; ++i) {
      binds[i].is_null = &nulls[i];
      binds[i].length = &lengths[i];
    }
    idUnsigned = (fields[idColumn].flags & UNSIGNED_FLAG) != 0;
    binds[idColumn].buffer_type = MYSQL_TYPE_LONGLONG;
    binds[idColumn].buffer = &id;
    binds[idColumn].is_unsigned = idUnsigned;
    for (int i = 0; i < textColumns; ++i) {
      std::vector<char>& buf = texts[i];
      buf.resize(fields[i + 1].max_length + 1);
      binds[i + 1].buffer_type = MYSQL_TYPE_STRING;
      binds[i + 1].buffer = buf.data();
      binds[i + 1].buffer_length = buf.size();
    }
    binds[timeColumn].buffer_type = MYSQL_TYPE_DATETIME;
    binds[timeColumn].buffer = &time;
    binds[timeColumn].buffer_length = sizeof time;
    if (mysql_stmt_bind_result(s, binds.data()) != 0) {
      return fail(mysql_stmt_error(s));
    }
    return {};
  }

  nullText text(int i) const {
    if (nulls[i + 1]) return {};
    return {.text = std::string(texts[i].data(), lengths[i + 1]),
            .present = true};
  }

  result<firmware> row(int precision) const {
    if (nulls[idColumn]) return fail("候选记录的 id 为 NULL");
    if (idUnsigned && id > static_cast<std::uint64_t>(
                               std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("id {} 超出有符号 64 位整数范围", id));
    }
    firmware f{.ID = static_cast<std::int64_t>(id),
               .Zone = text(0),
               .Bucket = text(1),
               .Path = text(2),
               .Name = text(3),
               .Key = text(4),
               .ModifyTime = {}};
    if (!nulls[timeColumn]) {
      f.ModifyTime = {.text = dateTimeText(time, precision), .present = true};
    }
    return f;
  }
};

}  // namespace

result<std::vector<firmware>> store::loadBatch(
    const context& ctx, std::optional<std::int64_t> cursor,
    std::int64_t limit) const {
  result<lease> conn = st->db.st->acquire(ctx);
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
    if (got == 1) return std::unexpected(stmt->failure());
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
