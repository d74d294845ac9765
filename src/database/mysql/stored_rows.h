#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quillsum::database::mysql {

// How a result column is read: a 64-bit integer (unsigned when the column
// is), the server's text, or a date-time broken down as the server keeps
// it.
enum class columnKind { integer, text, dateTime };

struct dateTime {
  unsigned int year = 0, month = 0, day = 0;
  unsigned int hour = 0, minute = 0, second = 0;
  unsigned long micros = 0;
};

class session;  // database/mysql/session.h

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

 private:
  // Only a session's query makes one, from the statement it ran, so that
  // every result above this layer comes from a leased session.
  friend class session;
  struct state;  // database/mysql/session.cc
  explicit storedRows(std::unique_ptr<state> s);

  std::unique_ptr<state> st;
};

}  // namespace quillsum::database::mysql
