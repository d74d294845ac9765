/*
 * Checks the text renderMetrics makes and the way replaceFile puts it on disk. In the first three
 * tests a filled runMetrics is rendered and written to a scratch folder, where promtool judges the
 * syntax; exact sample lines are then searched for, since promtool can't know which values were
 * meant. The last test leaves rendering aside and looks at the file itself: its content, its mode
 * and its neighbours in the folder.
 */
#include "supervise/metrics.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/daemon.h"
#include "testing/promtool_check.h"

namespace quillsum::supervise {
namespace {

using quillsum::testing::promtool;

// Gives each test a scratch folder of its own, as gtest builds a new fixture for every test; no
// test can see a quillsum.prom that another one wrote.
class metricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quillsum::testing::makeScratchDir("quillsum-metrics");
    // A fatal failure here keeps gtest from running the test body, so the body can count on dir
    // being set.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    dir = *d;
  }
  void TearDown() override { quillsum::testing::removeScratchDir(dir); }
  std::string dir;
};

// A run in progress (no end, no status, candidates unknown) and a run that
// ended: both are valid exposition text, the second with every family.
TEST_F(metricsFile, passesPromtoolWhileRunningAndAtTheEnd) {
  runMetrics running;
  running.updated = 3;
  running.skipped = 1;
  running.failed = 2;
  running.bytesHashed = 12345;
  running.startTime = 1766132707.25;
  running.breakerRows = 10;
  // Copied after the counters are set, so the two runs differ only in the fields assigned below.
  runMetrics ended = running;
  ended.candidates = 6;
  ended.endTime = 1766132709.5;
  ended.exitStatus = 1;
  ended.running = false;
  ended.breakerTripped = true;
  // Both go to the same path, the ended run last, so the text read after the loop is that of the
  // ended run.
  for (const runMetrics* m : {&running, &ended}) {
    const std::string path = dir + "/quillsum.prom";
    ASSERT_TRUE(replaceFile(path, renderMetrics(*m)).has_value());
    EXPECT_EQ(promtool({"check", "metrics"}, path), 0)
        << quillsum::testing::readText(path);
  }
  const std::string text = quillsum::testing::readText(dir + "/quillsum.prom");
  // The newline in each string pins the whole value: without it "quillsum_candidates 6" would also
  // match 60. No ownerID is set, so the samples carry no owner_id label. An outcome nobody
  // counted, listed, is still expected with 0, and times have three decimals: 1766132707.25
  // becomes 1766132707.250.
  for (std::string_view want :
       {"quillsum_candidates 6\n",
        "quillsum_rows_total{outcome=\"updated\"} 3\n",
        "quillsum_rows_total{outcome=\"skipped\"} 1\n",
        "quillsum_rows_total{outcome=\"failed\"} 2\n",
        "quillsum_rows_total{outcome=\"listed\"} 0\n",
        "quillsum_bytes_hashed_total 12345\n",
        "quillsum_start_time_seconds 1766132707.250\n",
        "quillsum_end_time_seconds 1766132709.500\n",
        "quillsum_exit_status 1\n", "quillsum_breaker_tripped 1\n",
        "quillsum_breaker_rows 10\n", "quillsum_running 0\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // What a running run doesn't know yet must be absent, not 0, which would read as a successful
  // exit status. The bare names are searched for, so a leftover comment line for the family would
  // fail too.
  const std::string first = renderMetrics(running);
  EXPECT_EQ(first.find("quillsum_exit_status"), std::string::npos);
  EXPECT_EQ(first.find("quillsum_end_time_seconds"), std::string::npos);
  EXPECT_EQ(first.find("quillsum_candidates"), std::string::npos);
}

// The families the events feed: failures by kind, attempts, the row-time
// histograms (cumulative buckets), both programs' versions, the heartbeat;
// with label values that are not UTF-8 or need escapes, the file still
// passes promtool.
TEST_F(metricsFile, eventFamiliesPassPromtoolWhateverTheLabels) {
  runMetrics m;
  m.startTime = 1766132707.25;
  m.candidatesPaged = 200;
  m.failedByKind = {{"timeout", 4}, {"business", 1}};
  m.attempts = 17;
  // Buckets are cumulative, each counting the rows at or below its bound. 0.07 is first counted at
  // le="0.1" and 3 is in by le="5", so 0.05 has 0, 0.1 has 1 and 5 has 2. 9000 lies above 600,
  // which stays at 2, and is counted only in +Inf, which makes 3 and equals the count.
  m.rowSeconds.observe(0.07);
  m.rowSeconds.observe(3);
  m.rowSeconds.observe(9000);
  m.supervisorVersion = "1.0.0";
  m.toolVersion = "1.0\xff\"\\\n";
  // The literal is split because a hex escape takes every hex digit that follows: "\xfe3" would be
  // read as one escape, not as a byte and the digit 3.
  m.ownerID = "12\xfe" "3";
  m.lastEventTime = 1766132708.5;
  const std::string path = dir + "/quillsum.prom";
  ASSERT_TRUE(replaceFile(path, renderMetrics(m)).has_value());
  EXPECT_EQ(promtool({"check", "metrics"}, path), 0)
      << quillsum::testing::readText(path);
  const std::string text = quillsum::testing::readText(path);
  // The byte that is not UTF-8 is expected as one U+FFFD, with the digits around it kept.
  const std::string owner = "owner_id=\"12\uFFFD3\"";
  for (const std::string& want :
       {"quillsum_candidates_paged{" + owner + "} 200\n",
        "quillsum_rows_failed_total{kind=\"timeout\"," + owner + "} 4\n",
        "quillsum_rows_failed_total{kind=\"business\"," + owner + "} 1\n",
        "quillsum_attempts_total{" + owner + "} 17\n",
        "quillsum_row_duration_seconds_bucket{le=\"0.05\"," + owner + "} 0\n",
        "quillsum_row_duration_seconds_bucket{le=\"0.1\"," + owner + "} 1\n",
        "quillsum_row_duration_seconds_bucket{le=\"5\"," + owner + "} 2\n",
        "quillsum_row_duration_seconds_bucket{le=\"600\"," + owner + "} 2\n",
        "quillsum_row_duration_seconds_bucket{le=\"+Inf\"," + owner + "} 3\n",
        "quillsum_row_duration_seconds_count{" + owner + "} 3\n",
        "quillsum_build_info{program=\"quillsum-supervise\",version=\"1.0.0\"," +
            owner + "} 1\n",
        "quillsum_build_info{program=\"quillsum\",version=\"1.0\uFFFD\\\"\\\\\\n\"," +
            owner + "} 1\n",
        "quillsum_last_event_time_seconds{" + owner + "} 1766132708.500\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// The owner's label on every sample, escaped as the format wants it (the
// tool would refuse such an owner, but the file is written before it does).
TEST_F(metricsFile, labelsEverySampleWithTheOwner) {
  runMetrics m;
  m.ownerID = "42\\\"x\n";
  m.exitStatus = 2;
  const std::string path = dir + "/quillsum.prom";
  const std::string text = renderMetrics(m);
  ASSERT_TRUE(replaceFile(path, text).has_value());
  EXPECT_EQ(promtool({"check", "metrics"}, path), 0) << text;
  // The raw string shows the label as it stands in the file: backslash, quote and newline each
  // become two characters, so the sample stays on one line.
  const std::string label = R"(owner_id="42\\\"x\n")";
  EXPECT_NE(text.find("quillsum_exit_status{" + label + "} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"(quillsum_rows_total{outcome="failed",)" + label + "} 0\n"),
      std::string::npos)
      << text;
  std::size_t samples = 0, labelled = 0;
  // Walks the text line by line and relies on every line, the last one too, ending in a newline.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, end - at);
    // Lines starting with # describe a family and have no labels, so they are not counted.
    if (!line.starts_with("#")) {
      ++samples;
      if (line.find(label) != std::string_view::npos) ++labelled;
    }
    at = end + 1;
  }
  EXPECT_EQ(labelled, samples);
}

TEST_F(metricsFile, replacesWholeUnderTheUmaskAndLeavesNoTemporaryFile) {
  const std::string path = dir + "/quillsum.prom";
  // Each replacement is a new file, made under the umask of its moment.
  for (const auto& [mask, wantMode] :
       {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}}) {
    // The umask belongs to the whole process. It is put back before the assertions, because a
    // failed ASSERT leaves the test at once and later tests would run under the wrong mask.
    const mode_t old = ::umask(mask);
    // The second write meets an existing file. In the second round that file has mode 0644 from
    // the first, and writing into it in place would keep that mode; 0600 is reached only by making
    // a new file.
    const bool wrote = replaceFile(path, "one\n").has_value() &&
                       replaceFile(path, "two\n").has_value();
    ::umask(old);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(quillsum::testing::readText(path), "two\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: 0666 without 022 is
    // 0644, without 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, wantMode);
  }
  // The folder holds the file alone: no temporary file is left behind.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"quillsum.prom"});
  // A folder that does not exist is reported as an error with the system's reason, not created.
  const result<void> missing = replaceFile(dir + "/no/such/folder.prom", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("No such file or directory"),
            std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace quillsum::supervise
