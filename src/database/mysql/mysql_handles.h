#pragma once

#include <mysql.h>

#include <memory>

#include "common/unique_fd.h"  // the wake-up eventfd beside each connection

namespace quillsum::database::mysql {

// The single owners of Connector/C handles; nobody else calls the C free
// functions.
struct mysqlClose {
  void operator()(MYSQL* h) const noexcept { mysql_close(h); }
};
using mysqlHandle = std::unique_ptr<MYSQL, mysqlClose>;

struct mysqlStmtClose {
  void operator()(MYSQL_STMT* h) const noexcept { mysql_stmt_close(h); }
};
using mysqlStmt = std::unique_ptr<MYSQL_STMT, mysqlStmtClose>;

struct mysqlFreeResult {
  void operator()(MYSQL_RES* h) const noexcept { mysql_free_result(h); }
};
using mysqlResult = std::unique_ptr<MYSQL_RES, mysqlFreeResult>;

}  // namespace quillsum::database::mysql
