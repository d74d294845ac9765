#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/mysql/changes.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/param.h"
#include "database/mysql/stored_rows.h"

namespace quillsum::database::mysql {

// All the table code asks of the client library: run a statement with
// parameters and hand back its rows, the rows it changed and its warnings.
// Everything behind it is in database/mysql/.

struct connection;  // database/mysql/connection.h

// A text query's rows; each cell the server's text, or absent for NULL.
using textRows = std::vector<std::vector<std::optional<std::string>>>;

// One server session, leased from the pool for one call of this module and
// handed back (or discarded, when a call was cut short) when it goes. It
// points at its pool's shared state without owning it, so it must be gone
// before the last copy of the pool. Every call waits on the server and ends
// early, with the cancellation error, when ctx is cancelled. One thread at
// a time.
class session {
 public:
  session(session&& o) noexcept;
  session& operator=(session&&) = delete;
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  // A statement without parameters sent as plain text; its rows, none for
  // a statement that has no result.
  result<textRows> textQuery(const context& ctx, std::string_view sql);
  // Prepares sql, binds values (which must stay alive until the call
  // returns) and runs it.
  result<changes> execute(const context& ctx, std::string_view sql,
                          std::span<const param> values);
  // Like execute, for a statement with rows: its whole result is read
  // into client memory.
  result<storedRows> query(const context& ctx, std::string_view sql,
                           std::span<const param> values);

 private:
  // Only the pool leases sessions, so that every one is counted in its
  // state and handed back to it; the pool's ping runs on the connection
  // itself.
  friend struct pool::state;
  // The pool's tests mark a session broken, as a call cut short would
  // (database/mysql/pool_test.cc).
  friend struct sessionTestAccess;
  session(pool::state* from, std::unique_ptr<connection> c);
  connection& link() const;

  pool::state* owner;
  std::unique_ptr<connection> held;
};

}  // namespace quillsum::database::mysql
