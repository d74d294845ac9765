/*
 * Formats the progress line from the average rate since the start, leaving out the estimate when
 * no total is known.
 */
#include "supervise/progress.h"

#include <chrono>
#include <cmath>

#include "common/format.h"

namespace quillsum::supervise {

std::string progressText(std::int64_t done, std::optional<std::int64_t> total,
                         double elapsed) {
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  if (!total)
    return fmt::format("进度 已处理={} 速率={:.1f} 行/秒", done, rate);
  std::string left = "未知";
  // Tested before the rate, so a total of 0 gives "0s" rather than unknown.
  if (done >= *total) {
    left = "0s";
  } else if (rate > 0) {
    // Rounded up: 70 rows left at 1.5 a second gives 47 seconds.
    const auto seconds = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(*total - done) / rate));
    left = durationText(std::chrono::seconds(seconds));
  }
  return fmt::format("进度 已处理={}/{} 速率={:.1f} 行/秒 预计剩余={}", done,
                     *total, rate, left);
}

}  // namespace quillsum::supervise
