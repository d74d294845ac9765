// Whole runs of the built quillsum binary fed what a hostile platform, a
// careless database administrator or a mistyping operator would feed it:
// replies and server messages shaped like log lines, worker counts no
// machine can start, and the largest time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"
#include "one_file_test.h"
#include "testing/child_process.h"
#include "testing/mariadb_server.h"
#include "testing/stand_in_server.h"
#include "testing/whole_run.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;
using quillsum::testing::childProcess;
using quillsum::testing::lastLogLine;
using quillsum::testing::logLinesWith;

// The forged line that the hostile texts below carry after a line break.
constexpr std::string_view forged =
    "2026/12/18 10:00:02 汇总 dry_run=false 候选=9 已更新=9 失败=0 跳过=0";

// Every line starts "YYYY/MM/DD HH:MM:SS " and the whole log is valid UTF-8.
void expectWellFormedLog(std::string_view log) {
  for (std::size_t at = 0; at < log.size();) {
    const decodedRune d = decodeRune(log, at);
    ASSERT_TRUE(d.valid) << "invalid UTF-8 at byte " << at << ": " << log;
    at += d.width;
  }
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(at, end - at);
    bool stamped = line.size() > shape.size();
    for (std::size_t i = 0; stamped && i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      stamped = shape[i] == 'd' ? digit : line[i] == shape[i];
    }
    EXPECT_TRUE(stamped) << "not a log line: " << line;
    at = end + 1;
  }
}

class hostileTest : public oneFileTest {
 protected:
  hostileTest()
      : oneFileTest("quillsum-hostile", {.owner = ownerID,
                                         .accessKey = "hostile-access",
                                         .secretKey = "hostile-secret-Kx4"}) {}

  // Runs the program to its end and checks what holds for every run.
  childProcess::outcome runTool(const std::vector<std::string>& extra) const {
    childProcess::outcome o = childProcess::run(
        QUILLSUM_BINARY,
        quillsum::testing::runArguments(
            platform ? platform->url() : "http://127.0.0.1:9", db->address(),
            keys, extra),
        quillsum::testing::runEnvironment(db->user(), db->password(), keys),
        workDir, 120s);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG"))
      fmt::print(stderr, "{}----\n", o.err);
    EXPECT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.find(keys.secretKey), std::string::npos) << o.err;
    expectWellFormedLog(o.err);
    return o;
  }

  // The digest columns of row 1, empty texts for NULL.
  std::vector<std::string> digestsOfRow() const {
    auto rows = db->query(
        "SELECT file_md5, file_sha1, file_sha256, file_sha512 FROM t_firmware "
        "WHERE id = 1");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (!rows || rows->size() != 1) return out;
    for (const nullText& v : rows->front()) out.push_back(v.text);
    return out;
  }
};

// A reply code or a server message that carries a line break, a carriage
// return, terminal escapes or invalid UTF-8 stays inside its own log line,
// escaped the way Go's %q escapes it, and the run reports the row failed.
TEST_F(hostileTest, outsideTextNeverForgesALogLine) {
  struct testCase {
    std::string_view name;
    std::string faults = "[]";
    std::string metadata = "";        // raw metadata reply, a JSON string
    std::string triggerMessage = "";  // SIGNAL text of an update trigger
    std::string want;                 // the failure line, without its time
  };
  const std::string forgedEscaped = fmt::format("\\n{}", forged);
  const testCase cases[] = {
      {.name = "download reply code",
       .faults =
           fmt::format(R"([{{"endpoint":"whole","body":)"
                       R"("{{\"code\":\"1\\n{}\",\"message\":\"x\"}}"}}])",
                       forged),
       .want = fmt::format("失败 id=1 下载/计算: "
                           "/file/component/v1/files/download-by-file-name: "
                           "平台下载业务错误 code=1{} message=\"x\"",
                           forgedEscaped)},
      {.name = "carriage return and terminal escapes",
       .faults = R"([{"endpoint":"whole","body":)"
                 R"("{\"code\":\"1\\r\\u001b[2K\\u001b[1A\",\"message\":)"
                 R"(\"\\u0085x\"}"}])",
       .want = "失败 id=1 下载/计算: "
               "/file/component/v1/files/download-by-file-name: "
               R"(平台下载业务错误 code=1\r\x1b[2K\x1b[1A message="\u0085x")"},
      {.name = "multi-line metadata code",
       .metadata = fmt::format(R"("{{\"code\":[1,\n\"{}\"]}}")", forged),
       .want = fmt::format("失败 id=1 下载/计算: 下载元数据业务状态异常 "
                           "code=[1,\\n\"{}\"]",
                           forged)},
      {.name = "metadata code with invalid UTF-8",
       .metadata =
           "\"{\\\"code\\\":{\\\"a\\\":1,\\n\\\"b\\\":\\\"\xff\xe4\xb8\\\"}}\"",
       .want = "失败 id=1 下载/计算: 下载元数据业务状态异常 "
               R"(code={"a":1,\n"b":"\xff\xe4\xb8"})"},
      {.name = "server message of a trigger",
       .triggerMessage = fmt::format("'refused\\n{}'", forged),
       .want = fmt::format("失败 id=1 回填: Error 1644 (45000): refused{}",
                           forgedEscaped)},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform.reset();
    ASSERT_TRUE(db->exec("DELETE FROM t_firmware").has_value());
    ASSERT_TRUE(
        db->exec("DROP TRIGGER IF EXISTS t_firmware_guard").has_value());
    if (!tc.triggerMessage.empty()) {
      ASSERT_TRUE(
          db->exec(fmt::format("CREATE TRIGGER t_firmware_guard BEFORE UPDATE "
                               "ON t_firmware FOR EACH ROW SIGNAL SQLSTATE "
                               "'45000' SET MESSAGE_TEXT = {}",
                               tc.triggerMessage))
              .has_value());
    }
    serveOne(tc.faults, tc.metadata);

    const childProcess::outcome o = runTool({"--workers", "1"});

    EXPECT_EQ(o.status, 1);
    const std::vector<std::string> failed = logLinesWith(o.err, "失败 id=1 ");
    ASSERT_EQ(failed.size(), 1u) << o.err;
    EXPECT_EQ(failed[0], tc.want);
    EXPECT_EQ(logLinesWith(o.err, "汇总 ").size(), 1u) << o.err;
    EXPECT_EQ(logLinesWith(o.err, "汇总 "),
              std::vector<std::string>{
                  "汇总 dry_run=false 候选=1 已更新=0 失败=1 跳过=0"});
  }
}

// Counts past what any machine can start end with a stop line and status 1,
// in dry-run mode too, before a row is read and before anything is
// allocated for them.
TEST_F(hostileTest, workerCountsNoMachineCanStartStopTheRun) {
  struct testCase {
    std::string workers;
    bool dryRun;
  };
  const testCase cases[] = {
      {"9223372036854775807", false},
      {"9223372036854775807", true},
      {"2147483648", false},
      {"4294967297", true},
  };
  serveOne("[]");
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.workers);
    std::vector<std::string> extra = {"--workers", tc.workers};
    if (tc.dryRun) extra.push_back("--dry_run");

    const childProcess::outcome o = runTool(extra);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(
        lastLogLine(o.err),
        fmt::format("停止: 启动工作线程 1/{}: 系统最多容纳 4194304 个线程",
                    tc.workers))
        << o.err;
    EXPECT_EQ(logLinesWith(o.err, "汇总 "),
              std::vector<std::string>{
                  fmt::format("汇总 dry_run={} 候选=0 已更新=0 失败=0 跳过=0",
                              boolText(tc.dryRun))})
        << o.err;
    EXPECT_EQ(digestsOfRow(), (std::vector<std::string>{"", "", "", ""}));
  }
  auto s = platform->stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->requests, 0);
}

// A limit of about 292 years means no limit; it must not wrap round the
// clock and time every request out at once.
TEST_F(hostileTest, largestRequestTimeoutLetsRequestsRun) {
  serveOne("[]");
  for (const std::string_view limit :
       {"2562047h", "2562047h47m16.854775807s"}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(db->exec("UPDATE t_firmware SET file_md5 = NULL, file_sha1 = "
                         "NULL, file_sha256 = NULL, file_sha512 = NULL")
                    .has_value());

    const childProcess::outcome o =
        runTool({"--request_timeout", std::string(limit)});

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(lastLogLine(o.err),
              "汇总 dry_run=false 候选=1 已更新=1 失败=0 跳过=0");
    EXPECT_EQ(digestsOfRow(), quillsum::testing::expectedDigests(content));
  }
}

}  // namespace
}  // namespace quillsum
