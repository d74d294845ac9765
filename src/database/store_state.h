#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "database/statement.h"
#include "database/store.h"

namespace quillsum::database {

// Fixed by newStore after the table check; only read afterwards, so it is
// shared by every thread without a lock.
struct store::state {
  pool db;
  std::variant<std::int64_t, std::string> owner;
  std::string updateSQL;
  int modifyTimePrecision = 0;

  param ownerParam() const {
    if (const auto* n = std::get_if<std::int64_t>(&owner)) {
      return param::integer(*n);
    }
    return param::str(std::get<std::string>(owner));
  }
};

constexpr std::string_view missingDigest =
    "(TRIM(COALESCE(file_md5, '')) = '' OR TRIM(COALESCE(file_sha1, '')) = '' "
    "OR TRIM(COALESCE(file_sha256, '')) = '' OR TRIM(COALESCE(file_sha512, "
    "'')) = '')";

}  // namespace quillsum::database
