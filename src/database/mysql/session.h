#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/param.h"

namespace quillsum::database {

// All the table code asks of the client library: run a statement with
// parameters and hand back its rows, the rows it changed and its warnings.
// Everything behind it is in database/mysql/.

struct connection;  // database/mysql/connection.h

// A text query's rows; each cell the server's text, or absent for NULL.
using textRows = std::vector<std::vector<std::optional<std::string>>>;

// One entry of what the server lists for a statement (SHOW WARNINGS).
struct diagnostic {
  std::string level;  // "Note", "Warning" or "Error", as the server has it
  std::string message;
};

// What a statement without rows did.
struct changes {
  // The rows it changed; the client's error when it has no count to give.
  result<std::uint64_t> affected;
  // The server's count of what the statement raised, Notes included.
  unsigned int warnings = 0;
  // Only when warnings > 0: the server's list of them, read before anything
  // else runs on the session and clears it. It may hold fewer entries than
  // the count (the server keeps at most max_error_count), or none.
  result<std::vector<diagnostic>> listed;
};

// How a result column is read: a 64-bit integer (unsigned when the column
// is), the server's text, or a date-time broken down as the server keeps
// it.
enum class columnKind { integer, text, dateTime };

struct dateTime {
  unsigned int year = 0, month = 0, day = 0;
  unsigned int hour = 0, minute = 0, second = 0;
  unsigned long micros = 0;
};

// A prepared statement's whole result, already in client memory, read one
// row at a time: reading never waits. Its session must outlive it. One
// thread at a time.
class storedRows {
 public:
  storedRows(storedRows&&) noexcept;
  storedRows& operator=(storedRows&&) noexcept;
  ~storedRows();

  std::size_t columnCount() const;
  std::uint64_t rowCount() const;
  // Sets how each column is read, before the first next(); kinds has one
  // entry per column. Texts are sized to the longest value of the result.
  [[nodiscard]] result<void> bind(std::span<const columnKind> kinds);

  enum class fetched { row, end, truncated };
  // Moves to the next row, whose values the accessors below then give.
  result<fetched> next();

  bool null(std::size_t column) const;
  struct integerValue {
    std::uint64_t bits = 0;
    bool isUnsigned = false;  // false: bits holds a signed value
  };
  integerValue integer(std::size_t column) const;
  std::string_view text(std::size_t column) const;
  dateTime time(std::size_t column) const;

  struct state;  // database/mysql/session.cc
  explicit storedRows(std::unique_ptr<state> s);

 private:
  std::unique_ptr<state> st;
};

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

  // For the client layer's own code.
  connection& link() const;

 private:
  // Only the pool leases sessions, so that every one is counted in its
  // state and handed back to it.
  friend struct pool::state;
  session(pool::state* from, std::unique_ptr<connection> c);

  pool::state* owner;
  std::unique_ptr<connection> held;
};

}  // namespace quillsum::database
