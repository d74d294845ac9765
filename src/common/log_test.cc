#include "common/log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillsum
