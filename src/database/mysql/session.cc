/*
 * Runs statements over a leased connection and turns the client library's results into plain
 * values. Parameterised calls go through run, which prepares and executes a statement: execute
 * then collects the changed-row count and warnings, while query wraps the stored result in a
 * storedRows. The reader of a storedRows calls bind first, which points the client at buffers in
 * its state, then next for each row; a fetch writes into those buffers and the accessors read from
 * them. When a session goes, its connection returns to the pool state it came from.
 */
#include "database/mysql/session.h"

#include <mysql.h>

#include <utility>

#include "common/format.h"
#include "database/mysql/connection.h"
#include "database/mysql/mysql_handles.h"
#include "database/mysql/pool_state.h"
#include "database/mysql/statement.h"

namespace quillsum::database::mysql {

namespace {

// What mysql_stmt_fetch returns for a failure, beside MYSQL_NO_DATA and
// MYSQL_DATA_TRUNCATED.
constexpr int fetchFailed = 1;

// Everything the server lists for the last statement, in its order.
result<std::vector<diagnostic>> listedWarnings(const context& ctx,
                                               connection& c) {
  result<mysqlResult> res = textQuery(ctx, c, "SHOW WARNINGS");
  if (!res) return std::unexpected(res.error());
  std::vector<diagnostic> out;
  if (!*res) return out;
  // The columns are Level, Code and Message.
  constexpr unsigned int levelColumn = 0;
  constexpr unsigned int messageColumn = 2;
  if (mysql_num_fields(res->get()) <= messageColumn) return out;
  auto text = [](MYSQL_ROW row, const unsigned long* lengths, unsigned int i) {
    // The length is passed along so that a zero byte inside a value doesn't cut it short; NULL
    // becomes an empty string.
    return row[i] == nullptr ? std::string() : std::string(row[i], lengths[i]);
  };
  while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res->get());
    out.push_back({.level = text(row, lengths, levelColumn),
                   .message = text(row, lengths, messageColumn)});
  }
  // A null row means either the end or a failure; the error number tells them apart.
  if (mysql_errno(c.get()) != 0) return std::unexpected(clientError(c));
  return out;
}

// Prepares sql on c and runs it with values; with storeRows, its whole
// result is read into client memory.
result<statement> run(const context& ctx, connection& c, std::string_view sql,
                      std::span<const param> values, bool storeRows) {
  result<statement> stmt = statement::prepare(ctx, c, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (result<void> ran = stmt->execute(ctx, values, storeRows); !ran) {
    return std::unexpected(ran.error());
  }
  return stmt;
}

}  // namespace

// The statement, its result's metadata and one result buffer per column.
struct storedRows::state {
  state(statement s, mysqlResult m) : stmt(std::move(s)), meta(std::move(m)) {}

  // Declared before meta, so that on destruction the metadata is freed first and the statement
  // closed after it.
  statement stmt;
  mysqlResult meta;
  // Each bind holds raw addresses inside the vectors below, so those may not be resized between
  // bind and the last fetch.
  std::vector<MYSQL_BIND> binds;
  // The client writes through a pointer to each element, which a vector of bool, with its packed
  // bits, couldn't give.
  std::vector<my_bool> nulls;
  std::vector<unsigned long> lengths;
  std::vector<std::vector<char>> texts;
  std::vector<std::uint64_t> integers;
  std::vector<bool> unsignedColumns;
  std::vector<MYSQL_TIME> times;
};

storedRows::storedRows(std::unique_ptr<state> s) : st(std::move(s)) {}
storedRows::storedRows(storedRows&&) noexcept = default;
storedRows& storedRows::operator=(storedRows&&) noexcept = default;
storedRows::~storedRows() = default;

std::size_t storedRows::columnCount() const {
  return mysql_num_fields(st->meta.get());
}

std::uint64_t storedRows::rowCount() const {
  return mysql_stmt_num_rows(st->stmt.get());
}

result<void> storedRows::bind(std::span<const columnKind> kinds) {
  const std::size_t columns = kinds.size();
  st->binds.assign(columns, MYSQL_BIND{});
  st->nulls.assign(columns, 0);
  st->lengths.assign(columns, 0);
  st->texts.assign(columns, {});
  st->integers.assign(columns, 0);
  st->unsignedColumns.assign(columns, false);
  st->times.assign(columns, MYSQL_TIME{});
  MYSQL_FIELD* fields = mysql_fetch_fields(st->meta.get());
  for (std::size_t i = 0; i < columns; ++i) {
    MYSQL_BIND& b = st->binds[i];
    b.is_null = &st->nulls[i];
    b.length = &st->lengths[i];
    switch (kinds[i]) {
      case columnKind::integer:
        // The same 64 bits mean -1 in a signed column and 18446744073709551615 in an unsigned one,
        // so the column's own sign is kept for integer() and also told to the client.
        st->unsignedColumns[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &st->integers[i];
        b.is_unsigned = st->unsignedColumns[i];
        break;
      case columnKind::dateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &st->times[i];
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case columnKind::text:
        // max_length is known because statement::execute asked for it before storing the rows. A
        // longest value of 5 bytes gives a buffer of 6, and a column of empty texts still gets 1,
        // so the address is valid.
        st->texts[i].resize(fields[i].max_length + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = st->texts[i].data();
        b.buffer_length = st->texts[i].size();
        break;
    }
  }
  if (mysql_stmt_bind_result(st->stmt.get(), st->binds.data()) != 0) {
    return fail(mysql_stmt_error(st->stmt.get()));
  }
  return {};
}

result<storedRows::fetched> storedRows::next() {
  // The values land in the buffers set by bind, which must therefore have run first. Truncation is
  // told apart from an ordinary row, since some value did not fit where it was to go.
  const int got = mysql_stmt_fetch(st->stmt.get());
  if (got == MYSQL_NO_DATA) return fetched::end;
  if (got == fetchFailed) return std::unexpected(st->stmt.failure());
  if (got == MYSQL_DATA_TRUNCATED) return fetched::truncated;
  return fetched::row;
}

// To be asked before reading a column's value: for NULL the other buffers may still hold an
// earlier row's.
bool storedRows::null(std::size_t column) const {
  return st->nulls[column] != 0;
}

storedRows::integerValue storedRows::integer(std::size_t column) const {
  return {.bits = st->integers[column],
          .isUnsigned = st->unsignedColumns[column]};
}

// The view points into the bind buffer, so its contents last only until the following next() or
// bind().
std::string_view storedRows::text(std::size_t column) const {
  return std::string_view(st->texts[column].data(), st->lengths[column]);
}

dateTime storedRows::time(std::size_t column) const {
  const MYSQL_TIME& t = st->times[column];
  return {.year = t.year,
          .month = t.month,
          .day = t.day,
          .hour = t.hour,
          .minute = t.minute,
          .second = t.second,
          .micros = t.second_part};
}

session::session(pool::state* from, std::unique_ptr<connection> c)
    : owner(from), held(std::move(c)) {}

session::session(session&& o) noexcept = default;

session::~session() {
  // A moved-from session has no connection left, so only the session that holds it last hands it
  // back.
  if (held) owner->release(std::move(held));
}

connection& session::link() const { return *held; }

result<textRows> session::textQuery(const context& ctx, std::string_view sql) {
  result<mysqlResult> res = mysql::textQuery(ctx, *held, sql);
  if (!res) return std::unexpected(res.error());
  textRows rows;
  if (!*res) return rows;
  const unsigned int fields = mysql_num_fields(res->get());
  while (MYSQL_ROW row = mysql_fetch_row(res->get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res->get());
    std::vector<std::optional<std::string>>& out = rows.emplace_back();
    out.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        out.emplace_back();
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  // With the whole result stored, a row can only go missing through a
  // client failure, which the session then reports.
  if (mysql_errno(held->get()) != 0) {
    return std::unexpected(clientError(*held));
  }
  return rows;
}

result<changes> session::execute(const context& ctx, std::string_view sql,
                                 std::span<const param> values) {
  result<statement> stmt = run(ctx, *held, sql, values, false);
  if (!stmt) return std::unexpected(stmt.error());
  changes out;
  // The client's count is all ones when it has none to give.
  constexpr my_ulonglong noCount = static_cast<my_ulonglong>(-1);
  const my_ulonglong changed = mysql_stmt_affected_rows(stmt->get());
  // By now the statement has run, so a missing count is stored as the error of affected alone and
  // the call still succeeds. A count of 0 is a real answer.
  if (changed == noCount) {
    out.affected = std::unexpected(stmt->failure());
  } else {
    out.affected = changed;
  }
  // Read before SHOW WARNINGS goes out, since this count belongs to the connection's latest
  // statement.
  out.warnings = mysql_warning_count(held->get());
  // The list is gone once another statement runs, so read it now; only a
  // statement that raised something pays the round trip.
  if (out.warnings > 0) out.listed = listedWarnings(ctx, *held);
  return out;
}

result<storedRows> session::query(const context& ctx, std::string_view sql,
                                  std::span<const param> values) {
  result<statement> stmt = run(ctx, *held, sql, values, true);
  if (!stmt) return std::unexpected(stmt.error());
  mysqlResult meta(mysql_stmt_result_metadata(stmt->get()));
  if (!meta) return std::unexpected(stmt->failure());
  // The statement moves into the state, so it stays open, with its rows, as long as the
  // storedRows.
  return storedRows(
      std::make_unique<storedRows::state>(std::move(*stmt), std::move(meta)));
}

}  // namespace quillsum::database::mysql
