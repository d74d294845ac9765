#include "database/store.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <string>
#include <vector>

#include "common/format.h"
#include "database/firmware_columns.h"
#include "database/session.h"
#include "database/store_state.h"

namespace quillsum::database {

namespace {

// An update the server only warned about (a value cut short in a lenient
// sql_mode, a trigger) may have written part of a digest, and a digest no
// longer blank is never selected again: the row counts as failed, and the
// text says what to clear. There is no transaction to take it back: each
// one would cost two more round trips on every row, and the table check
// already refuses digest columns too narrow for their digests.
error warnedUpdate(const changes& done) {
  const std::string what = fmt::format(
      "更新产生 {} 条警告，该记录的摘要可能已被截断，必须清空后重新运行",
      done.warnings);
  if (!done.firstWarning) return error::wrap(what, done.firstWarning.error());
  if (done.firstWarning->empty()) return error::make(what);
  return error::make(fmt::format("{}: {}", what, *done.firstWarning));
}

}  // namespace

result<bool> store::update(const context& ctx, const firmware& row,
                           const hashes& h) const {
  result<session> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  const std::vector<param> values = updateParams(row, h, st->ownerParam());
  result<changes> done = conn->execute(ctx, st->updateSQL, values);
  if (!done) return std::unexpected(done.error());
  if (done->warnings > 0) {
    return std::unexpected(
        warnedUpdate(*done).classified({.kind = failureKind::database}));
  }
  if (!done->affected) return std::unexpected(done->affected.error());
  return *done->affected == 1;
}

}  // namespace quillsum::database
