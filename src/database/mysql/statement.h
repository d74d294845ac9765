#pragma once

#include <span>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/mysql/connection.h"
#include "database/mysql/mysql_handles.h"
#include "database/mysql/param.h"

namespace quillsum::database::mysql {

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

}  // namespace quillsum::database::mysql
