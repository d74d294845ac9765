#include "database/store.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <string>

#include "common/format.h"
#include "database/firmware_columns.h"
#include "database/pool_state.h"
#include "database/statement.h"
#include "database/store_state.h"

namespace quillsum::database {

namespace {

// The server's text of the first warning the last statement left; empty
// when the server keeps none.
result<std::string> firstWarning(const context& ctx, connection& c) {
  result<mysqlResult> res = textQuery(ctx, c, "SHOW WARNINGS LIMIT 1");
  if (!res) return std::unexpected(res.error());
  if (!*res) return std::string();
  // The columns are Level, Code and Message.
  constexpr unsigned int messageColumn = 2;
  MYSQL_ROW row = mysql_fetch_row(res->get());
  if (row == nullptr || mysql_num_fields(res->get()) <= messageColumn ||
      row[messageColumn] == nullptr) {
    return std::string();
  }
  const unsigned long* lengths = mysql_fetch_lengths(res->get());
  return std::string(row[messageColumn], lengths[messageColumn]);
}

// An update the server only warned about (a value cut short in a lenient
// sql_mode, a trigger) may have written part of a digest, and a digest no
// longer blank is never selected again: the row counts as failed, and the
// text says what to clear. There is no transaction to take it back: each
// one would cost two more round trips on every row, and the table check
// already refuses digest columns too narrow for their digests.
error warnedUpdate(const context& ctx, connection& c, unsigned int warnings) {
  const std::string what = fmt::format(
      "更新产生 {} 条警告，该记录的摘要可能已被截断，必须清空后重新运行",
      warnings);
  // The warnings are gone once another statement runs, so read them first.
  result<std::string> first = firstWarning(ctx, c);
  if (!first) return error::wrap(what, first.error());
  if (first->empty()) return error::make(what);
  return error::make(fmt::format("{}: {}", what, *first));
}

}  // namespace

result<bool> store::update(const context& ctx, const firmware& row,
                           const hashes& h) const {
  result<lease> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  result<statement> stmt = statement::prepare(ctx, **conn, st->updateSQL);
  if (!stmt) return std::unexpected(stmt.error());
  const std::vector<param> values = updateParams(row, h, st->ownerParam());
  if (result<void> ran = stmt->execute(ctx, values, false); !ran) {
    return std::unexpected(ran.error());
  }
  if (unsigned int warnings = mysql_warning_count((*conn)->get());
      warnings > 0) {
    return std::unexpected(warnedUpdate(ctx, **conn, warnings));
  }
  // The client's count is all ones when it has none to give.
  constexpr my_ulonglong noCount = static_cast<my_ulonglong>(-1);
  my_ulonglong changed = mysql_stmt_affected_rows(stmt->get());
  if (changed == noCount) {
    return std::unexpected(stmt->failure());
  }
  return changed == 1;
}

}  // namespace quillsum::database
