#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quillsum::supervise {

// A failure the tool's event calls systemic: it says nothing about the row
// and everything about the way to the platform, so every further row fails
// the same way until someone fixes the keys, the address, the certificate,
// the proxy or the network. Two are the same only with the same key: the
// endpoint for kinds judged per endpoint (a slow or failing endpoint is not
// another), empty otherwise.
struct systemicCause {
  failureKind kind;
  std::string key;
  bool operator==(const systemicCause&) const = default;
};

// How a systemic kind reads in the supervisor's own messages.
std::string_view kindText(failureKind kind);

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
