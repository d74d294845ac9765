/*
 * Pins the exact text progressText gives with and without a known total, from before the first row
 * to after the last.
 */
#include "supervise/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillsum::supervise {
namespace {

TEST(progressText, table) {
  struct testCase {
    std::string_view name;
    std::int64_t done;
    std::optional<std::int64_t> total;
    double elapsed;
    std::string_view want;
  };
  // For "hours left", 100 rows in 10 s make a rate of 10, so the 199900 rows left take 19990 s,
  // shown as 5h33m10s. A rate of zero gives 未知 for the time left.
  const testCase cases[] = {
      {"total known", 3, 6, 2.0, "进度 已处理=3/6 速率=1.5 行/秒 预计剩余=2s"},
      {"hours left", 100, 200000, 10.0,
       "进度 已处理=100/200000 速率=10.0 行/秒 预计剩余=5h33m10s"},
      {"nothing done yet", 0, 6, 1.0,
       "进度 已处理=0/6 速率=0.0 行/秒 预计剩余=未知"},
      {"all done", 6, 6, 3.0, "进度 已处理=6/6 速率=2.0 行/秒 预计剩余=0s"},
      {"total unknown", 7, std::nullopt, 2.0, "进度 已处理=7 速率=3.5 行/秒"},
      {"at the start", 0, std::nullopt, 0.0, "进度 已处理=0 速率=0.0 行/秒"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(progressText(tc.done, tc.total, tc.elapsed), tc.want);
  }
}

}  // namespace
}  // namespace quillsum::supervise
