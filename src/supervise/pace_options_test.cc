/*
 * Tests the cap schedules and the pacing options built on them. The first table calls
 * parseCapSchedule directly and probes the result at chosen minutes of the day. The second goes
 * through parseOptions, as a real command line does, and so covers the declaring, the parsing and
 * the check of the flags together. Both compare error texts in full.
 */
#include "supervise/pace_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervise/cap_schedule.h"
#include "supervise/options.h"

namespace quillsum::supervise {
namespace {

// Doubles, like probe::want. These products are whole numbers that a double holds exactly, so
// EXPECT_EQ can compare them.
constexpr double kib = 1024, mib = 1024 * 1024;

TEST(parseCapSchedule, table) {
  struct probe {
    // Minutes since midnight, 0 to 1439: 19:00 is 19 * 60 = 1140.
    int minute;
    double want;
  };
  struct testCase {
    std::string_view name, text;
    // Whether K, M and G are taken: checkPaceOptions passes true for bytes and false for rows. It
    // also changes the error text, which mentions the suffixes only where they are allowed.
    bool suffixes;
    std::string wantError;  // empty: accepted
    std::vector<probe> probes;
  };
  // Probes sit on both sides of a change, because an entry holds from its own minute on. With
  // "08:00,10M 19:00,off" minute 479 is still off, 480 has the cap, 1139 is the last minute with
  // it and 1140 is off again. A wanted 0 means no cap, not a cap of nothing.
  const testCase cases[] = {
      {"empty is off", "", true, "", {{0, 0}, {720, 0}}},
      {"off", "off", true, "", {{0, 0}}},
      {"zero is off", "0", false, "", {{600, 0}}},
      {"all day", "250", false, "", {{0, 250}, {1439, 250}}},
      {"suffixes", "10M", true, "", {{0, 10 * mib}}},
      {"lower case suffix", "512k", true, "", {{0, 512 * kib}}},
      {"G", "1G", true, "", {{0, 1024 * mib}}},
      {"table",
       "08:00,10M 19:00,off",
       true,
       "",
       {{0, 0}, {479, 0}, {480, 10 * mib}, {1139, 10 * mib}, {1140, 0}}},
      // The last entry holds past midnight until the first.
      {"night cap carries over",
       "07:00,off 22:30,2M",
       true,
       "",
       {{0, 2 * mib}, {419, 2 * mib}, {420, 0}, {1350, 2 * mib}}},
      {"blanks between entries",
       "  06:00,5   18:00,50 ",
       false,
       "",
       {{360, 5}, {1080, 50}}},
      {"all entries off is off", "06:00,off 18:00,0", true, "", {{400, 0}}},
      {"suffix where none is taken",
       "10K",
       false,
       R"("10K" 无效：应为整数、off，或如 "08:00,10M 19:00,off" 的时间表)",
       {}},
      {"fraction",
       "1.5M",
       true,
       R"("1.5M" 无效：应为整数，可带 K、M、G 后缀、off，或如 "08:00,10M 19:00,off" 的时间表)",
       {}},
      {"negative",
       "-5",
       false,
       R"("-5" 无效：应为整数、off，或如 "08:00,10M 19:00,off" 的时间表)",
       {}},
      {"hour out of range",
       "24:00,5",
       false,
       R"(时间表项 "24:00,5" 无效：应为 HH:MM,值（值为整数或 off）)",
       {}},
      {"time without zero",
       "8:00,5",
       false,
       R"(时间表项 "8:00,5" 无效：应为 HH:MM,值（值为整数或 off）)",
       {}},
      {"entry without a time",
       "08:00,5 50",
       false,
       R"(时间表项 "50" 无效：应为 HH:MM,值（值为整数或 off）)",
       {}},
      {"times out of order",
       "19:00,5 08:00,50",
       false,
       R"(时间表项 "08:00,50" 的时间须晚于前一项)",
       {}},
      {"same time twice",
       "08:00,5 08:00,50",
       false,
       R"(时间表项 "08:00,50" 的时间须晚于前一项)",
       {}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<capSchedule> got = parseCapSchedule(tc.text, tc.suffixes);
    // Cases that expect an error end here; they have no probes, and there is no schedule to ask.
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    for (const probe& p : tc.probes) {
      SCOPED_TRACE(p.minute);
      EXPECT_EQ(got->at(p.minute), p.want);
    }
  }
}

// Checks what is refused, and whether the accepted options count as pacing at all. Errors in a cap
// start with the name of its flag, which checkPaceOptions puts before the text of
// parseCapSchedule; that is how a user with two caps sees which one is wrong.
TEST(paceOptions, table) {
  struct testCase {
    std::string_view name;
    std::vector<std::string> args;
    std::string wantError;  // empty: accepted
    std::vector<std::string> wantReplicas;
    bool wantAny;
  };
  // "bytes off" gives a flag and still expects no pacing, because any() goes by the parsed
  // schedule. For refused cases the last two members are only fillers, as the loop goes on before
  // reading them. An IPv6 host keeps its brackets, which set it apart from the port.
  const testCase cases[] = {
      {"nothing paced", {}, "", {}, false},
      {"rows", {"--max_rows_per_second=100"}, "", {}, true},
      {"bytes off", {"--max_bytes_per_second=off"}, "", {}, false},
      {"pause file", {"--pause_file=/run/quillsum.pause"}, "", {}, true},
      {"replicas repeat",
       {"--replica=10.0.0.21:3306", "-replica", "[fd00::22]:3306",
        "--max_replica_lag=5"},
       "",
       {"10.0.0.21:3306", "[fd00::22]:3306"},
       true},
      {"bad byte cap",
       {"--max_bytes_per_second=10MB"},
       R"(max_bytes_per_second: "10MB" 无效：应为整数，可带 K、M、G 后缀、off，或如 "08:00,10M 19:00,off" 的时间表)",
       {},
       false},
      {"bad row table",
       {"--max_rows_per_second=08:00,x"},
       R"(max_rows_per_second: 时间表项 "08:00,x" 无效：应为 HH:MM,值（值为整数或 off）)",
       {},
       false},
      {"replica without a port",
       {"--replica=db2", "--max_replica_lag=5"},
       R"(replica "db2" 无效：应为 HOST:PORT)",
       {},
       false},
      {"replica without a host",
       {"--replica=:3306", "--max_replica_lag=5"},
       R"(replica ":3306" 无效：应为 HOST:PORT)",
       {},
       false},
      {"replica without a lag",
       {"--replica=db2:3306"},
       "replica 须与大于零的 max_replica_lag 一起使用",
       {},
       false},
      {"lag without a replica",
       {"--max_replica_lag=5"},
       "max_replica_lag 须与 replica 一起使用",
       {},
       false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    result<options> got = parseOptions(tc.args, [](std::string_view) {});
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The replicas are expected in the order given and in their original spelling, so the check
    // may not rewrite them.
    EXPECT_EQ(got->pace.replicas, tc.wantReplicas);
    EXPECT_EQ(got->pace.any(), tc.wantAny);
  }
}

}  // namespace
}  // namespace quillsum::supervise
