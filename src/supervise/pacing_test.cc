#include "supervise/pacing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "testing/daemon.h"
#include "testing/stderr_capture.h"
#include "testing/whole_run.h"

namespace quillsum::supervise {
namespace {

using namespace std::chrono_literals;

// A pause file and a row cap that ends at noon, looked at step by step:
// each hold and each cap has one line where it starts and one where it
// ends, the tool's settings follow, and the time in force is counted for
// what was in force.
TEST(pacing, saysWhenEachHoldAndCapStartsAndEnds) {
  auto dir = quillsum::testing::makeScratchDir("quillsum-pacing-unit");
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  const std::string pauseFile = *dir + "/pause";
  paceOptions opts;
  opts.pauseFile = pauseFile;
  opts.rows = *parseCapSchedule("00:00,5 12:00,off", false);
  pacing p(opts, nullptr);

  struct step {
    const char* name;
    bool paused;
    int minute;
    paceSettings want;
    std::vector<std::string> wantLines;
    std::string wantNote;
  };
  const std::string held = fmt::format(
      "监督: 暂停开始新的行，进行中的行照常完成: 暂停文件 \"{}\" 存在",
      pauseFile);
  const step steps[] = {
      {"start, capped",
       false,
       600,
       {.rowsPerSecond = 5},
       {"监督: 限速: 每秒至多 5 行（max_rows_per_second）"},
       " 限流=行数上限"},
      {"paused",
       true,
       601,
       {.hold = true, .rowsPerSecond = 5},
       {held},
       " 限流=暂停文件、行数上限"},
      {"still paused",
       true,
       602,
       {.hold = true, .rowsPerSecond = 5},
       {},
       " 限流=暂停文件、行数上限"},
      {"noon",
       true,
       720,
       {.hold = true},
       {"监督: 限速结束: max_rows_per_second"},
       " 限流=暂停文件"},
      {"resumed", false, 721, {}, {"监督: 恢复开始新的行"}, ""},
  };
  pacing::clock::time_point t{};
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.paused) {
      std::ofstream(pauseFile) << "";
    } else {
      ::unlink(pauseFile.c_str());
    }
    quillsum::testing::stderrCapture err;
    EXPECT_EQ(p.evaluate(t, s.minute), s.want);
    EXPECT_EQ(quillsum::testing::logLinesWith(err.text(), ""), s.wantLines);
    EXPECT_EQ(p.progressNote(), s.wantNote);
    t += 10s;
  }
  // Paused for the steps from 601 to 721; capped from 600 to 720.
  const std::vector<pacing::reasonState> r = p.reasons();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].reason, throttleReason::pauseFile);
  EXPECT_DOUBLE_EQ(r[0].seconds, 30);
  EXPECT_EQ(r[1].reason, throttleReason::rowCap);
  EXPECT_DOUBLE_EQ(r[1].seconds, 30);
  quillsum::testing::removeScratchDir(*dir);
}

}  // namespace
}  // namespace quillsum::supervise
