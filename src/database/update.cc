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

// One explicit transaction on a leased session. Should it still be open
// when this goes (a failure part-way), the session is marked broken: the
// pool then drops it and the server rolls back what it left open, instead
// of the next caller's statements running inside it.
class transaction {
 public:
  explicit transaction(connection& on) : c(on) {}
  ~transaction() {
    if (open) c.broken = true;
  }
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  [[nodiscard]] result<void> begin(const context& ctx) {
    open = true;
    return run(ctx, "START TRANSACTION");
  }
  [[nodiscard]] result<void> commit(const context& ctx) {
    result<void> done = run(ctx, "COMMIT");
    if (done) open = false;
    return done;
  }
  // True when everything was undone; a table without transactions keeps
  // its changes, which the server reports as a warning of the rollback.
  result<bool> rollback(const context& ctx) {
    result<void> done = run(ctx, "ROLLBACK");
    if (!done) return std::unexpected(done.error());
    open = false;
    return mysql_warning_count(c.get()) == 0;
  }

 private:
  result<void> run(const context& ctx, std::string_view sql) {
    result<mysqlResult> res = textQuery(ctx, c, sql);
    if (!res) return std::unexpected(res.error());
    return {};
  }

  connection& c;
  bool open = false;
};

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

// Undoes an update the server warned about (a value cut short, say) and
// says what happened; the row then counts as failed, not as written.
error warnedUpdate(const context& ctx, connection& c, transaction& tx,
                   unsigned int warnings) {
  // The warnings are gone once another statement runs, so read them first.
  result<std::string> first = firstWarning(ctx, c);
  if (!first) return first.error();
  result<bool> undone = tx.rollback(ctx);
  if (!undone) return undone.error();
  std::string detail = first->empty() ? "" : ": " + *first;
  if (*undone) {
    return error::make(
        fmt::format("更新产生 {} 条警告，已回滚{}", warnings, detail));
  }
  return error::make(fmt::format(
      "更新产生 {} 条警告，但表不支持事务，未能回滚{}", warnings, detail));
}

}  // namespace

result<bool> store::update(const context& ctx, const firmware& row,
                           const hashes& h) const {
  result<lease> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  result<statement> stmt = statement::prepare(ctx, **conn, st->updateSQL);
  if (!stmt) return std::unexpected(stmt.error());
  const std::vector<param> values = updateParams(row, h, st->ownerParam());
  // In a transaction, so that an update the server only warns about can
  // still be taken back.
  transaction tx(**conn);
  if (result<void> began = tx.begin(ctx); !began) {
    return std::unexpected(began.error());
  }
  if (result<void> ran = stmt->execute(ctx, values, false); !ran) {
    return std::unexpected(ran.error());
  }
  if (unsigned int warnings = mysql_warning_count((*conn)->get());
      warnings > 0) {
    return std::unexpected(warnedUpdate(ctx, **conn, tx, warnings));
  }
  // The client's count is all ones when it has none to give.
  constexpr my_ulonglong noCount = static_cast<my_ulonglong>(-1);
  my_ulonglong changed = mysql_stmt_affected_rows(stmt->get());
  if (changed == noCount) {
    return std::unexpected(stmt->failure());
  }
  if (result<void> committed = tx.commit(ctx); !committed) {
    return std::unexpected(committed.error());
  }
  return changed == 1;
}

}  // namespace quillsum::database
