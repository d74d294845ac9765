/*
 * Drives a breaker through strings of row outcomes, one letter a row, and checks at which indexes
 * it trips. Each table case gets a fresh breaker; feed turns a letter into a success or a cause
 * and notes the index whenever failed() returns true.
 */
#include "supervise/breaker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillsum::supervise {
namespace {

// A row's outcome as the breaker is told it: 'a' authentication, 'c'
// connection, 't'/'u' time-outs at two URLs, 'r' a failure of the row
// itself, 's' a success.
void feed(breaker& b, char row, std::vector<int>& tripsAt, int index) {
  std::optional<systemicCause> cause;
  switch (row) {
    case 's':
      b.succeeded();
      return;
    case 'a':
      cause = systemicCause{.kind = failureKind::authentication, .key = ""};
      break;
    case 'c':
      cause = systemicCause{.kind = failureKind::connection, .key = ""};
      break;
    case 't':
      cause = systemicCause{.kind = failureKind::timeout, .key = "http://a/x"};
      break;
    case 'u':
      cause = systemicCause{.kind = failureKind::timeout, .key = "http://a/y"};
      break;
    // 'r' ends up here with cause still empty, which failed() takes as the row's own failure and
    // so ends the streak.
    default:
      break;
  }
  if (b.failed(cause)) tripsAt.push_back(index);
}

TEST(breaker, table) {
  struct testCase {
    std::string_view name;
    std::int64_t limit;
    std::string_view rows;
    std::vector<int> wantTrips;  // 0-based row that trips it
  };
  // In "aacccaa" the two a's bring the streak to 2, the first c restarts it at 1, and the third c,
  // at index 4, makes it 3.
  const testCase cases[] = {
      {"three in a row", 3, "aaa", {2}},
      {"trips once", 3, "aaaaaa", {2}},
      {"a success breaks the streak", 3, "aasaasaa", {}},
      {"a row's own failure breaks the streak", 3, "aaraaraa", {}},
      {"another kind starts a new streak", 3, "aacccaa", {4}},
      {"time-outs at two URLs are two kinds", 3, "ttuttu", {}},
      {"time-outs at one URL", 3, "sttt", {3}},
      {"rows' own failures never trip it", 1, "rrrrrr", {}},
      {"limit 1", 1, "ra", {1}},
      {"limit 0 is off", 0, "aaaaaaaaaaaa", {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    breaker b(tc.limit);
    std::vector<int> trips;
    for (std::size_t i = 0; i < tc.rows.size(); ++i) {
      feed(b, tc.rows[i], trips, static_cast<int>(i));
    }
    EXPECT_EQ(trips, tc.wantTrips);
    EXPECT_EQ(b.tripped(), !tc.wantTrips.empty());
  }
}

}  // namespace
}  // namespace quillsum::supervise
