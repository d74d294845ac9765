#pragma once

#include <cstdint>
#include <optional>

#include "supervise/tool_line.h"

namespace quillsum::supervise {

// Counts consecutive failed rows whose causes are of one systemic kind. A
// row that succeeded, a row that failed for a reason of its own, or a
// systemic failure of another kind breaks the streak (the last one starts a
// new streak). Rows cut short by cancellation count neither way: they only
// say that the run is being stopped. One thread at a time.
class breaker {
 public:
  // limit 0 never trips.
  explicit breaker(std::int64_t limit) : rows(limit) {}

  // A failed row; true when this row trips the breaker (once per run).
  bool failed(const std::optional<systemicCause>& cause);
  void succeeded() {
    current.reset();
    streak = 0;
  }

  bool tripped() const { return trippedOn.has_value(); }
  // The kind it tripped on; valid once tripped().
  const systemicCause& cause() const { return *trippedOn; }
  std::int64_t limit() const { return rows; }

 private:
  std::int64_t rows;
  std::optional<systemicCause> current;
  std::int64_t streak = 0;
  std::optional<systemicCause> trippedOn;
};

}  // namespace quillsum::supervise
