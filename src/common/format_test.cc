/*
 * Checks the text forms made by quote, quoteList and durationText against tables of exact results.
 * Raw string literals hold most of the expected quotes, so their backslashes are the ones that
 * appear in the output.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillsum {
namespace {

TEST(quote, table) {
  struct testCase {
    std::string_view name, input, want;
  };
  const testCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x00\x01\x1f\x7f", 4),
       R"("\x00\x01\x1f\x7f")"},
      {"chinese kept", "固件 文件", R"("固件 文件")"},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(quote(tc.input), tc.want);
  }
}

TEST(quoteList, bracketsAndBlanks) {
  EXPECT_EQ(quoteList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoteList(std::vector<std::string>{"extra"}), R"(["extra"])");
  // An empty text still shows as a pair of quotes, so it can be told from a missing element.
  EXPECT_EQ(quoteList(std::vector<std::string>{"a b", "", "中"}),
            R"(["a b" "" "中"])");
}

TEST(durationText, table) {
  using namespace std::chrono_literals;
  struct testCase {
    std::chrono::nanoseconds input;
    std::string_view want;
  };
  // Units are cut by division: 1h30m plus 1ns has 5400 whole seconds, giving 1h, then 90 % 60 =
  // 30m, and the remainder modulo one minute is 1ns, printed as 0.000000001s. Zero minutes and
  // seconds are kept after a larger unit. The smallest value has no positive counterpart in 64
  // signed bits, so it checks that the magnitude is taken as unsigned.
  const testCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 30min + 1ns, "1h30m0.000000001s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.input.count());
    EXPECT_EQ(durationText(tc.input), tc.want);
  }
}

}  // namespace
}  // namespace quillsum
