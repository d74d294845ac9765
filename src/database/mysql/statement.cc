/*
 * Prepares, binds and runs a server-side statement through the client library's non-blocking
 * calls. Each network step is a pair of functions, one that starts it and one that continues it
 * when the connection is ready, handed to drive together with the context. prepare yields the
 * statement; execute then sends the values and, on request, pulls the whole result into client
 * memory for storedRows to read.
 */
#include "database/mysql/statement.h"

#include <vector>

#include "common/format.h"

namespace quillsum::database::mysql {

result<statement> statement::prepare(const context& ctx, connection& c,
                                     std::string_view sql) {
  mysqlStmt h(mysql_stmt_init(c.get()));
  if (!h) return std::unexpected(clientError(c));
  MYSQL_STMT* s = h.get();
  int failed = 0;
  result<void> done = drive(
      ctx, c,
      [&] {
        return mysql_stmt_prepare_start(&failed, s, sql.data(), sql.size());
      },
      [&](int ready) { return mysql_stmt_prepare_cont(&failed, s, ready); });
  // An error from drive is looked at first, as failed means something only once the operation has
  // finished.
  if (!done) return std::unexpected(done.error());
  if (failed != 0) return std::unexpected(statementError(c, s));
  return statement(&c, std::move(h));
}

result<void> statement::execute(const context& ctx,
                                std::span<const param> values, bool storeRows) {
  MYSQL_STMT* s = handle.get();
  // The client reads one bind per placeholder, so two placeholders with one value would have it
  // read past the array.
  if (mysql_stmt_param_count(s) != values.size()) {
    return fail(fmt::format("语句需要 {} 个参数，收到 {} 个",
                            mysql_stmt_param_count(s), values.size()));
  }
  std::vector<MYSQL_BIND> binds(values.size());
  // Sized up front because the binds keep the addresses of its entries until the execution is
  // done.
  std::vector<unsigned long> lengths(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const param& v = values[i];
    MYSQL_BIND& b = binds[i];
    switch (v.type) {
      case param::kind::null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case param::kind::integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&v.number);
        break;
      case param::kind::text:
        lengths[i] = v.text.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        // The client only reads a parameter buffer; an empty text still
        // needs a valid address.
        b.buffer = const_cast<char*>(v.text.data() ? v.text.data() : "");
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) {
    return std::unexpected(failure());
  }
  int failed = 0;
  result<void> done = drive(
      ctx, *conn, [&] { return mysql_stmt_execute_start(&failed, s); },
      [&](int ready) { return mysql_stmt_execute_cont(&failed, s, ready); });
  if (!done) return std::unexpected(done.error());
  if (failed != 0) return std::unexpected(failure());
  if (!storeRows) return {};

  my_bool updateMaxLength = 1;
  // Has to be set before the rows are stored, since the client measures the longest values while
  // storing; storedRows::bind sizes its text buffers from them.
  if (mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength) !=
      0) {
    return std::unexpected(failure());
  }
  result<void> stored = drive(
      ctx, *conn, [&] { return mysql_stmt_store_result_start(&failed, s); },
      [&](int ready) {
        return mysql_stmt_store_result_cont(&failed, s, ready);
      });
  if (!stored) return std::unexpected(stored.error());
  if (failed != 0) return std::unexpected(failure());
  return {};
}

}  // namespace quillsum::database::mysql
