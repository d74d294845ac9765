#include "database/store.h"
// This file's own header. The comment keeps it first: clang-format only
// takes a header named like the file for the file's own.

#include <string>
#include <vector>

#include "common/format.h"
#include "database/firmware_columns.h"
#include "database/mysql/changes.h"
#include "database/mysql/session.h"
#include "database/store_state.h"

namespace quillsum::database {

using mysql::changes;
using mysql::diagnostic;
using mysql::param;
using mysql::session;

namespace {

// An update the server only warned about (a value cut short in a lenient
// sql_mode, a trigger) may have written part of a digest, and a digest no
// longer blank is never selected again: the row counts as failed, and the
// text says what to clear. There is no transaction to take it back: each
// one would cost two more round trips on every row, and the table check
// already refuses digest columns too narrow for their digests. A Note
// changes no value (statement-format binary logging notes every update
// whose trigger writes an AUTO_INCREMENT column as unsafe to replay), so
// an update that raised Notes alone stands. What the server did not list
// (beyond max_error_count, or none kept) counts as a warning.
result<void> judgeWarnings(const changes& done) {
  if (done.warnings == 0) return {};
  auto what = [](std::size_t n) {
    return fmt::format(
        "更新产生 {} 条警告，该记录的摘要可能已被截断，必须清空后重新运行", n);
  };
  if (!done.listed) {
    return std::unexpected(
        error::wrap(what(done.warnings), done.listed.error()));
  }
  std::size_t notes = 0;
  const diagnostic* first = nullptr;
  for (const diagnostic& d : *done.listed) {
    if (d.level == "Note") {
      ++notes;
    } else if (first == nullptr) {
      first = &d;
    }
  }
  if (notes >= done.warnings) return {};
  const std::size_t counted = done.warnings - notes;
  if (first == nullptr || first->message.empty()) return fail(what(counted));
  return fail(fmt::format("{}: {}", what(counted), first->message));
}

}  // namespace

result<bool> store::update(const context& ctx, const firmware& row,
                           const hashes& h) const {
  result<session> conn = st->db.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  const std::vector<param> values = updateParams(row, h, st->ownerParam());
  result<changes> done = conn->execute(ctx, st->updateSQL, values);
  if (!done) return std::unexpected(done.error());
  if (result<void> judged = judgeWarnings(*done); !judged) {
    return std::unexpected(
        judged.error().classified({.kind = failureKind::database}));
  }
  if (!done->affected) return std::unexpected(done->affected.error());
  return *done->affected == 1;
}

}  // namespace quillsum::database
