#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stderr_capture.h"

namespace quillsum {
namespace {

TEST(logLine, escapesControlsAndInvalidBytesAndKeepsTheRest) {
  struct testCase {
    std::string_view name, text, want;
  };
  const testCase cases[] = {
      {"empty", "", ""},
      {"plain ascii", "hello world", "hello world"},
      {"chinese", "汇总 dry_run=false 候选=9", "汇总 dry_run=false 候选=9"},
      {"quotes and backslashes kept", R"(a"b\c \n)", R"(a"b\c \n)"},
      {"already quoted list", R"(不支持位置参数: ["a\nb" "中"])",
       R"(不支持位置参数: ["a\nb" "中"])"},
      {"forged line",
       "code=1\n2026/12/18 10:00:02 汇总 dry_run=false 候选=9 已更新=9",
       R"(code=1\n2026/12/18 10:00:02 汇总 dry_run=false 候选=9 已更新=9)"},
      {"erase and rewrite", "x\r\x1b[2K\x1b[1A", R"(x\r\x1b[2K\x1b[1A)"},
      {"named controls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {"other c0 controls", std::string_view("\x00\x01\x1f", 3),
       R"(\x00\x01\x1f)"},
      {"delete", "a\x7f", R"(a\x7f)"},
      {"c1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f",
       R"(\u0080\u0085\u009b\u009f)"},
      {"first rune past c1 kept", "\xc2\xa0", "\xc2\xa0"},
      {"line separator kept", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"emoji kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid byte", "a\xffz", R"(a\xffz)"},
      {"truncated sequence", "\xe4\xb8z", R"(\xe4\xb8z)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"lone continuation byte", "\x85", R"(\x85)"},
  };
  testing::stderrCapture capture;
  for (const testCase& tc : cases) logLine(tc.text);
  const std::string log = capture.text();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Past "YYYY/MM/DD HH:MM:SS ".
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), cases[i].want);
  }
}

// For a child process only: caps its address space at what it holds and
// takes every block its heap has left, so that any further allocation
// fails.
void starve() {
  char statm[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, statm, sizeof statm - 1) <= 0) ::_exit(10);
  ::close(fd);
  // The first field: the address space's size in pages.
  const rlim_t size =
      std::strtoull(statm, nullptr, 10) * static_cast<rlim_t>(::getpagesize());
  const rlimit cap{.rlim_cur = size, .rlim_max = size};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(11);
  // Stored where the compiler must assume it is read, so that no
  // allocation is optimised away.
  [[maybe_unused]] static void* volatile taken;
  for (std::size_t n = 1 << 20; n > 0; n /= 2) {
    for (void* block = std::malloc(n); block != nullptr;
         block = std::malloc(n)) {
      taken = block;
    }
  }
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysSinceEpoch(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// For a child process only: writes one log line into a pipe and ends with
// status 0 when its time stamp was eight hours ahead of UTC (Asia/Shanghai),
// 1 when it was UTC, 2 otherwise. Needs no memory of its own.
[[noreturn]] void exitWithStampZone() {
  int p[2];
  if (::pipe(p) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) ::_exit(12);
  logLine("x");
  const std::int64_t now = ::time(nullptr);
  char line[64] = {};
  if (::read(p[0], line, sizeof line) < 19) ::_exit(13);
  auto number = [&](int at, int width) {
    std::int64_t v = 0;
    for (int i = at; i < at + width; ++i) v = v * 10 + (line[i] - '0');
    return v;
  };
  // "YYYY/MM/DD HH:MM:SS", read as if it were UTC.
  const std::int64_t shown =
      daysSinceEpoch(number(0, 4), number(5, 2), number(8, 2)) * 86400 +
      number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  const std::int64_t ahead = shown - now;
  if (ahead >= 8 * 3600 - 2 && ahead <= 8 * 3600) ::_exit(0);
  if (ahead >= -2 && ahead <= 0) ::_exit(1);
  ::_exit(2);
}

// glibc reads the time zone at the first local-time conversion; when memory
// has run out by then, it keeps UTC for good. Read at start, the zone stays
// whatever memory later does. Each case runs in a fresh child process whose
// allocations all fail once it is starved.
TEST(loadTimeZone, keepsLocalTimeWhenMemoryRunsOutLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run with its address space capped";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* saved = std::getenv("TZ");
  const std::string before = saved == nullptr ? "" : saved;
  ::setenv("TZ", "Asia/Shanghai", 1);

  // Read at start: local time, whatever memory later does.
  EXPECT_EXIT(
      {
        if (!loadTimeZone()) ::_exit(20);
        starve();
        exitWithStampZone();
      },
      ::testing::ExitedWithCode(0), "");
  // Read lazily, as the first line did before: UTC for good.
  EXPECT_EXIT(
      {
        starve();
        exitWithStampZone();
      },
      ::testing::ExitedWithCode(1), "");
  // Short of memory already at start: it says so.
  EXPECT_EXIT(
      {
        starve();
        ::_exit(loadTimeZone() ? 21 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  if (saved == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", before.c_str(), 1);
  }
}

}  // namespace
}  // namespace quillsum
