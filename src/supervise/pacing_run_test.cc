// Whole paced runs: the built quillsum-supervise pacing the built quillsum
// against a throwaway primary with a replica following it, and the
// platform stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "testing/promtool_check.h"
#include "testing/child_process.h"
#include "testing/daemon.h"
#include "testing/mariadb_server.h"
#include "testing/metrics_samples.h"
#include "testing/stand_in_manifest.h"
#include "testing/stand_in_server.h"
#include "testing/whole_run.h"

namespace quillsum::supervise {
namespace {

using namespace std::chrono_literals;
using quillsum::testing::childProcess;
using quillsum::testing::logLinesWith;
using quillsum::testing::mariadbServer;
using quillsum::testing::readMetrics;
using quillsum::testing::promtool;
using quillsum::testing::standInServer;
using clock = std::chrono::steady_clock;

constexpr std::string_view ownerID = "1817807339049136130";
constexpr quillsum::testing::runKeys keys = {
    .owner = ownerID, .accessKey = "pace-access", .secretKey = "pace-Sk-71"};
constexpr std::chrono::milliseconds waitLimit = 180s;
// The replicas' account, made as the guide says: on the primary, from
// where it reaches every replica.
constexpr std::string_view watchUser = "quillsum_lag";
constexpr std::string_view watchPassword = "lag-Watch-93";

// A primary writing a binary log and a replica following it, for the whole
// binary.
struct replicationPair {
  std::unique_ptr<mariadbServer> primary, replica;
};
replicationPair& servers() {
  static replicationPair p;
  return p;
}

class replicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto primary = mariadbServer::start(
        {.serverArgs = {}, .serverID = 1, .binaryLog = true});
    ASSERT_TRUE(primary.has_value()) << primary.error().text();
    auto replica = mariadbServer::start(
        {.serverArgs = {}, .serverID = 2, .binaryLog = false});
    ASSERT_TRUE(replica.has_value()) << replica.error().text();
    servers().primary = std::move(*primary);
    servers().replica = std::move(*replica);
    result<void> f = servers().replica->follow(*servers().primary);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(servers().primary->exec(
        fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'; "
                    "GRANT SLAVE MONITOR ON *.* TO '{}'@'127.0.0.1'",
                    watchUser, watchPassword, watchUser)));
  }
  void TearDown() override {
    servers().replica.reset();
    servers().primary.reset();
  }
};
const auto* const replication =
    ::testing::AddGlobalTestEnvironment(new replicationEnvironment);

std::string sampleName(std::string_view name, std::string_view labels) {
  return fmt::format("{}{{{},owner_id=\"{}\"}}", name, labels, ownerID);
}

class pacedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = servers().primary.get();
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    auto dir = quillsum::testing::makeScratchDir("quillsum-pacing");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    workDir = *dir;
    contentPath = workDir + "/content.bin";
  }
  void TearDown() override {
    platform.reset();
    quillsum::testing::removeScratchDir(workDir);
  }

  // Rows 1..n, each file `size` bytes of content, each download answered
  // after delay; the replica has them all before the run starts.
  void serve(int n, std::size_t size, std::chrono::milliseconds delay) {
    content.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    std::ofstream(contentPath, std::ios::binary) << content;
    const std::string faults =
        delay.count() > 0
            ? fmt::format(R"([{{"endpoint":"whole","delay_ms":{}}}])",
                          delay.count())
            : "[]";
    std::vector<std::string> entries;
    for (int i = 1; i <= n; ++i) {
      const std::string name = fmt::format("f{}.bin", i);
      entries.push_back(quillsum::testing::manifestEntry(
          name, static_cast<std::int64_t>(size) + 1, contentPath, faults));
      ASSERT_TRUE(db->exec(quillsum::testing::firmwareRowSQL(
          i, ownerID, name, "'key-" + name + "'")));
    }
    rows = n;
    ASSERT_TRUE(servers().replica->catchUp(*db));
    auto started = standInServer::start(quillsum::testing::manifestOf(entries),
                                        quillsum::testing::standInFor(keys));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    platform = std::move(*started);
  }

  std::unique_ptr<childProcess> startSupervised(
      const std::vector<std::string>& own,
      const std::vector<std::string>& tool) {
    std::vector<std::string> args{"--tool", QUILLSUM_BINARY, "--metrics_file",
                                  metricsPath(), "--metrics_interval=1"};
    args.insert(args.end(), own.begin(), own.end());
    args.push_back("--");
    for (const std::string& a : quillsum::testing::runArguments(
             platform->url(), db->address(), keys, tool)) {
      args.push_back(a);
    }
    std::vector<std::string> env =
        quillsum::testing::runEnvironment(db->user(), db->password(), keys);
    env.push_back(fmt::format("QUILLSUM_REPLICA_USER={}", watchUser));
    env.push_back(fmt::format("QUILLSUM_REPLICA_PASSWORD={}", watchPassword));
    runStarted = clock::now();
    return childProcess::start(QUILLSUM_SUPERVISE_BINARY, args, env, workDir);
  }

  std::string metricsPath() const { return workDir + "/run.prom"; }

  static std::size_t doneRows(childProcess& run) {
    return logLinesWith(run.errSoFar(), "完成 id=").size();
  }

  // Waits for the line, then checks that no new row starts while held: the
  // rows under way finish, and then no more. Besides one under way per
  // worker, a row may end (or start) between the supervisor's line and the
  // tool's taking the hold, its line written after ours: two a worker.
  void expectHeld(childProcess& run, std::string_view line,
                  clock::time_point acted, int workers) {
    ASSERT_TRUE(run.waitForErr(line, 20s)) << run.errSoFar();
    const double tookSeconds =
        std::chrono::duration<double>(clock::now() - acted).count();
    // A reading a second and a look a second: about two seconds.
    EXPECT_LT(tookSeconds, 5.0) << run.errSoFar();
    fmt::print("hold after {:.2f} s\n", tookSeconds);
    const std::size_t atHold = doneRows(run);
    std::this_thread::sleep_for(1500ms);
    const std::size_t settled = doneRows(run);
    EXPECT_LE(settled, atHold + 2 * static_cast<std::size_t>(workers));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(doneRows(run), settled) << "a row started while held";
    EXPECT_LT(settled, static_cast<std::size_t>(rows));
  }

  // The run ended with every row written right, none failed, on the
  // primary and on the replica that applied it.
  void expectComplete(childProcess& run) {
    const childProcess::outcome o = run.wait(waitLimit);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG")) {
      fmt::print(stderr, "{}----\n{}====\n", o.err, o.out);
    }
    EXPECT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(logLinesWith(o.err, "失败 ").size(), 0u) << o.err;
    EXPECT_EQ(
        logLinesWith(o.err, fmt::format("汇总 dry_run=false 候选={} 已更新={} "
                                        "失败=0 跳过=0",
                                        rows, rows))
            .size(),
        1u)
        << o.err;
    ASSERT_TRUE(servers().replica->catchUp(*db));
    const std::vector<std::string> want =
        quillsum::testing::expectedDigests(content);
    for (const mariadbServer* s : {db, servers().replica.get()}) {
      auto got = s->query("SELECT COUNT(*) FROM t_firmware WHERE file_md5 = '" +
                          want[0] + "' AND file_sha1 = '" + want[1] +
                          "' AND file_sha256 = '" + want[2] +
                          "' AND file_sha512 = '" + want[3] + "'");
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ((*got)[0][0].text, std::to_string(rows));
    }
    EXPECT_EQ(promtool({"check", "metrics"}, metricsPath()), 0)
        << quillsum::testing::readText(metricsPath());
    outcomeLog = o.err;
    progressLog = o.out;
  }

  mariadbServer* db = nullptr;
  std::unique_ptr<standInServer> platform;
  std::string workDir, contentPath, content;
  int rows = 0;
  clock::time_point runStarted;
  std::string outcomeLog, progressLog;
};

// A replica whose SQL thread stops, or that cannot be reached, holds back
// every new row within about two seconds while the rows under way finish;
// once it applies again the run goes on and completes, every digest right
// and no row failed.
TEST_F(pacedRunTest, laggingReplicaHoldsNewRows) {
  enum class fault { sqlStopped, serverStopped, serverFrozen };
  struct testCase {
    std::string_view name;
    fault what;
    std::string wantCause;  // the hold line's start after its prefix
  };
  mariadbServer& replica = *servers().replica;
  const std::string who = "从库 " + replica.address();
  const testCase cases[] = {
      {"SQL thread stopped", fault::sqlStopped, who + " 的 SQL 线程未运行"},
      {"replica unreachable", fault::serverStopped,
       who + " 无法读取复制状态: "},
      // Its connection open, its answer never coming.
      {"replica frozen", fault::serverFrozen, who + " 超过 3 秒未应答"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(serve(80, 4096, 150ms));
    constexpr int workers = 2;
    std::unique_ptr<childProcess> run =
        startSupervised({"--replica", replica.address(), "--max_replica_lag=5"},
                        {"--workers", std::to_string(workers)});
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->waitForErr("完成 id=4 ", 60s)) << run->errSoFar();
    EXPECT_EQ(logLinesWith(run->errSoFar(), "监督: 暂停").size(), 0u)
        << run->errSoFar();

    const clock::time_point acted = clock::now();
    switch (tc.what) {
      case fault::sqlStopped:
        ASSERT_TRUE(replica.exec("STOP SLAVE SQL_THREAD"));
        break;
      case fault::serverStopped:
        ASSERT_TRUE(replica.stop());
        break;
      case fault::serverFrozen:
        replica.freeze();
        break;
    }
    ASSERT_NO_FATAL_FAILURE(expectHeld(
        *run, "监督: 暂停开始新的行，进行中的行照常完成: " + tc.wantCause,
        acted, workers));
    const std::map<std::string, double> held = readMetrics(metricsPath());
    EXPECT_EQ(
        held.at(sampleName("quillsum_throttled", R"(reason="replica_lag")")),
        1);
    EXPECT_TRUE(std::isnan(held.at(
        sampleName("quillsum_replica_lag_seconds",
                   fmt::format(R"(replica="{}")", replica.address())))));

    switch (tc.what) {
      case fault::sqlStopped:
        ASSERT_TRUE(replica.exec("START SLAVE SQL_THREAD"));
        break;
      case fault::serverStopped:
        ASSERT_TRUE(replica.restart());
        break;
      case fault::serverFrozen:
        replica.thaw();
        break;
    }
    ASSERT_TRUE(run->waitForErr("监督: 恢复开始新的行", 30s))
        << run->errSoFar();
    ASSERT_NO_FATAL_FAILURE(expectComplete(*run));
    const std::map<std::string, double> m = readMetrics(metricsPath());
    EXPECT_EQ(m.at(sampleName("quillsum_throttled", R"(reason="replica_lag")")),
              0);
    EXPECT_GE(m.at(sampleName("quillsum_throttled_seconds_total",
                              R"(reason="replica_lag")")),
              3);
    EXPECT_LE(
        m.at(sampleName("quillsum_replica_lag_seconds",
                        fmt::format(R"(replica="{}")", replica.address()))),
        5);
    TearDown();
  }
}

// A pause file created mid-run holds back every new row until it is
// removed; the progress line says why the run is throttled.
TEST_F(pacedRunTest, pauseFileHoldsNewRowsWhileItExists) {
  ASSERT_NO_FATAL_FAILURE(serve(30, 4096, 150ms));
  const std::string pauseFile = workDir + "/pause";
  std::unique_ptr<childProcess> run = startSupervised(
      {"--pause_file", pauseFile, "--progress_interval=1"}, {"--workers", "2"});
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->waitForErr("完成 id=4 ", 60s)) << run->errSoFar();
  const clock::time_point acted = clock::now();
  std::ofstream(pauseFile) << "";
  ASSERT_NO_FATAL_FAILURE(expectHeld(
      *run,
      fmt::format(
          "监督: 暂停开始新的行，进行中的行照常完成: 暂停文件 \"{}\" 存在",
          pauseFile),
      acted, 2));
  ASSERT_EQ(::unlink(pauseFile.c_str()), 0);
  ASSERT_TRUE(run->waitForErr("监督: 恢复开始新的行", 30s)) << run->errSoFar();
  ASSERT_NO_FATAL_FAILURE(expectComplete(*run));
  EXPECT_NE(progressLog.find(" 限流=暂停文件\n"), std::string::npos)
      << progressLog;
  const std::map<std::string, double> m = readMetrics(metricsPath());
  EXPECT_GE(m.at(sampleName("quillsum_throttled_seconds_total",
                            R"(reason="pause_file")")),
            3);
}

// The row and byte caps slow the run to the cap and fail no row: the byte
// cap's transfers take longer than the request's time limit, which the
// time they waited for the cap does not count against.
TEST_F(pacedRunTest, capsSlowTheRunWithoutFailingRows) {
  struct testCase {
    std::string_view name;
    int rows;
    std::size_t size;
    std::vector<std::string> own;
    std::vector<std::string> tool;
    std::string wantLine;
    double atLeastSeconds;  // the cap's time for all rows, less one slot
  };
  const testCase cases[] = {
      {"rows",
       20,
       1024,
       {"--max_rows_per_second=10"},
       {"--workers", "4"},
       "监督: 限速: 每秒至多 10 行（max_rows_per_second）",
       1.9},
      {"bytes",
       8,
       256 << 10,
       {"--max_bytes_per_second=1M"},
       {"--workers", "4", "--request_timeout", "1s"},
       "监督: 限速: 每秒至多 1048576 字节（max_bytes_per_second）",
       1.7},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(serve(tc.rows, tc.size, 0ms));
    std::unique_ptr<childProcess> run = startSupervised(tc.own, tc.tool);
    ASSERT_NE(run, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectComplete(*run));
    const double took =
        std::chrono::duration<double>(clock::now() - runStarted).count();
    EXPECT_GE(took, tc.atLeastSeconds) << outcomeLog;
    EXPECT_EQ(logLinesWith(outcomeLog, "监督: 限速").size(), 1u) << outcomeLog;
    EXPECT_EQ(logLinesWith(outcomeLog, tc.wantLine).size(), 1u) << outcomeLog;
    TearDown();
  }
}

// A tool that does not take the hello runs unpaced, which the operator did
// not ask for: the supervisor stops it and ends as a run that could not
// start.
TEST_F(pacedRunTest, aToolThatRefusesThePaceIsStopped) {
  const std::string tool = workDir + "/old-tool";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "eval \"exec ${QUILLSUM_SUPERVISOR_FD}>&-\"\n"
                         "exec sleep 60\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const childProcess::outcome o = childProcess::run(
      QUILLSUM_SUPERVISE_BINARY,
      {"--tool", tool, "--pause_file", workDir + "/pause", "--"},
      quillsum::testing::runEnvironment(db->user(), db->password(), keys),
      workDir, waitLimit);
  EXPECT_FALSE(o.timedOut) << o.err;
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_LT(o.elapsed, 30s) << o.err;
  EXPECT_EQ(logLinesWith(o.err, "监督: quillsum 未接受监督通道").size(), 1u)
      << o.err;
  EXPECT_EQ(quillsum::testing::lastLogLine(o.err),
            "监督: 退出状态 2（未能开始运行或未能读取待处理记录）")
      << o.err;
}

}  // namespace
}  // namespace quillsum::supervise
