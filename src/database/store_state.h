#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "database/mysql/connection_pool.h"
#include "database/mysql/param.h"
#include "database/store.h"

namespace quillsum::database {

// Fixed by newStore after the table check; only read afterwards, so it is
// shared by every thread without a lock.
struct store::state {
  mysql::pool db;  // shared with run, which owns and closes it
  // How every create_user parameter is bound: a number for an integer
  // column, the text as typed for a character column.
  std::variant<std::int64_t, std::string> owner;
  std::string updateSQL;
  int modifyTimePrecision = 0;  // 0 to 6 fractional digits

  mysql::param ownerParam() const {
    if (const auto* n = std::get_if<std::int64_t>(&owner)) {
      return mysql::param::integer(*n);
    }
    return mysql::param::str(std::get<std::string>(owner));
  }
};

}  // namespace quillsum::database
