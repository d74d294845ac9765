#pragma once

#include <chrono>

namespace quillsum {

// start + limit, or the clock's last (or first) time point when that does
// not fit: a limit meant as "practically never" must not wrap round into
// the past and expire at once.
inline std::chrono::steady_clock::time_point deadlineAfter(
    std::chrono::steady_clock::time_point start,
    std::chrono::nanoseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto step = std::chrono::ceil<clock::duration>(limit);
  clock::rep sum;
  if (__builtin_add_overflow(start.time_since_epoch().count(), step.count(),
                             &sum)) {
    return step.count() > 0 ? clock::time_point::max()
                            : clock::time_point::min();
  }
  return clock::time_point(clock::duration(sum));
}

}  // namespace quillsum
