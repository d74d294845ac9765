#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "database/connection.h"
#include "database/mysql_handles.h"

namespace quillsum::database {

// One parameter value. Texts are bound with their explicit length, so quotes,
// backslashes and NUL bytes reach the server as data, never as SQL.
struct param {
  enum class kind { null, integer, text };
  kind type = kind::null;
  std::int64_t number = 0;
  std::string_view text;

  static param integer(std::int64_t n) {
    return {.type = kind::integer, .number = n, .text = {}};
  }
  static param str(std::string_view s) {
    return {.type = kind::text, .number = 0, .text = s};
  }
  // NULL when the value is absent, its text otherwise.
  static param nullable(const nullText& v) {
    return v.present ? str(v.text) : param{};
  }
};

// A statement prepared on the server for one call and closed when this
// object goes. Its connection must outlive it. One thread at a time.
class statement {
 public:
  static result<statement> prepare(const context& ctx, connection& c,
                                   std::string_view sql);

  // Binds the values (which must stay alive until the call returns) and
  // runs the statement; with storeRows, the whole result is then read into
  // client memory and the max_length of every column is known.
  [[nodiscard]] result<void> execute(const context& ctx,
                                     std::span<const param> values,
                                     bool storeRows);

  MYSQL_STMT* get() const { return handle.get(); }
  error failure() const { return statementError(*conn, handle.get()); }

 private:
  statement(connection* c, mysqlStmt h) : conn(c), handle(std::move(h)) {}
  connection* conn;
  mysqlStmt handle;
};

}  // namespace quillsum::database
