// Whole supervised runs: the built quillsum-supervise starting the built
// quillsum against a throwaway MariaDB and the platform stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/unique_fd.h"
#include "testing/child_process.h"
#include "testing/daemon.h"
#include "testing/mariadb_server.h"
#include "testing/metrics_samples.h"
#include "testing/promtool_check.h"
#include "testing/refusing_proxy.h"
#include "testing/stand_in_manifest.h"
#include "testing/stand_in_server.h"
#include "testing/whole_run.h"

namespace quillsum::supervise {
namespace {

using namespace std::chrono_literals;
using quillsum::testing::childProcess;
using quillsum::testing::logLinesWith;
using quillsum::testing::mariadbEnvironment;
using quillsum::testing::promtool;
using quillsum::testing::readMetrics;
using quillsum::testing::standInServer;

const auto* const mariadb =
    ::testing::AddGlobalTestEnvironment(new mariadbEnvironment);

constexpr std::string_view ownerID = "1817807339049136130";
constexpr quillsum::testing::runKeys keys = {
    .owner = ownerID, .accessKey = "sv-access", .secretKey = "sv-secret-Qz4"};
constexpr quillsum::testing::runKeys wrongKeys = {
    .owner = ownerID, .accessKey = "sv-access", .secretKey = "not-the-key"};

constexpr std::chrono::milliseconds waitLimit = 180s;
constexpr std::string_view stampedOwn = "监督: ";

// One row of the table and what the stand-in does with its file.
struct rowFile {
  std::string faults = "[]";  // the stand-in's fault rules for it
  bool served = true;         // false: the platform has no such file
};

// The lines of a log without their time stamps; the supervisor's own lines
// left out when ownToo is false.
std::vector<std::string> untimed(std::string_view log, bool ownToo) {
  std::vector<std::string> out;
  for (std::string& l : logLinesWith(log, "")) {
    if (!ownToo && l.starts_with(stampedOwn)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// A sample's name in a supervised run's metrics file: with its own labels,
// then the owner_id label of the run's --owner_id.
std::string sampleName(std::string_view name, std::string_view labels = "") {
  const std::string owner = fmt::format("owner_id=\"{}\"", ownerID);
  return labels.empty() ? fmt::format("{}{{{}}}", name, owner)
                        : fmt::format("{}{{{},{}}}", name, labels, owner);
}

// The one summary line's counts, in the order the tool prints them.
std::vector<double> summaryCounts(std::string_view log) {
  const std::vector<std::string> lines =
      logLinesWith(log, "汇总 dry_run=false ");
  if (lines.size() != 1) {
    ADD_FAILURE() << "want one summary line:\n" << log;
    return {};
  }
  std::int64_t found, updated, failed, skipped;
  if (std::sscanf(lines[0].c_str(),
                  "汇总 dry_run=false 候选=%ld 已更新=%ld 失败=%ld 跳过=%ld",
                  &found, &updated, &failed, &skipped) != 4) {
    ADD_FAILURE() << lines[0];
    return {};
  }
  return {static_cast<double>(found), static_cast<double>(updated),
          static_cast<double>(failed), static_cast<double>(skipped)};
}

// The metrics file passes promtool, and its counts are the summary's.
void expectMetricsMatchSummary(const std::string& path, std::string_view log,
                               int status) {
  EXPECT_EQ(promtool({"check", "metrics"}, path), 0)
      << quillsum::testing::readText(path);
  const std::map<std::string, double> m = readMetrics(path);
  const std::vector<double> s = summaryCounts(log);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(m.at(sampleName("quillsum_candidates")), s[0]);
  EXPECT_EQ(m.at(sampleName("quillsum_rows_total", R"(outcome="updated")")),
            s[1]);
  EXPECT_EQ(m.at(sampleName("quillsum_rows_total", R"(outcome="failed")")),
            s[2]);
  EXPECT_EQ(m.at(sampleName("quillsum_rows_total", R"(outcome="skipped")")),
            s[3]);
  EXPECT_EQ(m.at(sampleName("quillsum_exit_status")), status);
  EXPECT_EQ(m.at(sampleName("quillsum_running")), 0);
  EXPECT_GE(m.at(sampleName("quillsum_end_time_seconds")),
            m.at(sampleName("quillsum_start_time_seconds")));
}

// What --version prints after the program's name: the version every line
// and metric of this build carries.
std::string readVersion() {
  const childProcess::outcome o = childProcess::run(
      QUILLSUM_SUPERVISE_BINARY, {"--version"}, {}, "/", waitLimit);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("quillsum-supervise ")) << o.out;
  EXPECT_TRUE(o.out.ends_with("\n")) << o.out;
  std::string v = o.out.substr(std::string_view("quillsum-supervise ").size());
  if (!v.empty()) v.pop_back();
  EXPECT_FALSE(v.empty());
  return v;
}

class superviseRun : public ::testing::Test {
 protected:
  void SetUp() override {
    db = &mariadbEnvironment::server();
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    auto dir = quillsum::testing::makeScratchDir("quillsum-supervise");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    workDir = *dir;
    contentPath = workDir + "/content.bin";
    std::ofstream(contentPath, std::ios::binary) << content;
  }

  void TearDown() override {
    platform.reset();
    quillsum::testing::removeScratchDir(workDir);
  }

  // Rows 1..n for files f1.bin.., and the stand-in serving them.
  void serve(const std::vector<rowFile>& files) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = fmt::format("f{}.bin", i + 1);
      if (files[i].served) {
        entries.push_back(quillsum::testing::manifestEntry(
            name, 1 << 20, contentPath, files[i].faults));
      }
      rowSQL.push_back(quillsum::testing::firmwareRowSQL(
          static_cast<std::int64_t>(i + 1), ownerID, name,
          "'key-" + name + "'"));
    }
    insertRows();
    auto started = standInServer::start(quillsum::testing::manifestOf(entries),
                                        quillsum::testing::standInFor(keys));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    platform = std::move(*started);
  }

  void insertRows() const {
    for (const std::string& sql : rowSQL) {
      ASSERT_TRUE(db->exec(sql).has_value()) << sql;
    }
  }

  std::vector<std::string> toolArgs(
      const std::vector<std::string>& extra) const {
    return quillsum::testing::runArguments(platform->url(), db->address(), keys,
                                           extra);
  }

  std::vector<std::string> supervisedArgs(
      const std::vector<std::string>& own,
      const std::vector<std::string>& tool) const {
    std::vector<std::string> args{"--tool", QUILLSUM_BINARY};
    args.insert(args.end(), own.begin(), own.end());
    args.push_back("--");
    args.insert(args.end(), tool.begin(), tool.end());
    return args;
  }

  // The program as under an ssh login: the leader of a session of its own
  // on a terminal the test holds.
  std::unique_ptr<childProcess> onTerminal(
      const std::string& program, const std::vector<std::string>& args) const {
    quillsum::testing::launchOptions o;
    o.args = {program};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = quillsum::testing::runEnvironment(db->user(), db->password(), keys);
    o.cwd = workDir;
    o.onTerminal = true;
    result<std::unique_ptr<childProcess>> c = childProcess::launch(o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  childProcess::outcome supervised(
      const std::vector<std::string>& own, const std::vector<std::string>& tool,
      const quillsum::testing::runKeys& with = keys,
      const std::vector<std::string>& extraEnv = {}) const {
    std::vector<std::string> env =
        quillsum::testing::runEnvironment(db->user(), db->password(), with);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    childProcess::outcome o =
        childProcess::run(QUILLSUM_SUPERVISE_BINARY, supervisedArgs(own, tool),
                          env, workDir, waitLimit);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG")) {
      fmt::print(stderr, "{}----\n{}====\n", o.err, o.out);
    }
    EXPECT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.err.find(with.secretKey), std::string::npos) << o.err;
    return o;
  }

  // The supervisor's last line: its exit status, as it says it.
  static void expectEnd(const childProcess::outcome& o, int status,
                        std::string_view text) {
    EXPECT_EQ(o.status, status) << o.err;
    EXPECT_EQ(quillsum::testing::lastLogLine(o.err),
              fmt::format("监督: 退出状态 {}（{}）", status, text))
        << o.err;
  }

  // Until n downloads have reached the stand-in.
  void awaitDownloads(std::int64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (;;) {
      auto s = platform->stats();
      ASSERT_TRUE(s.has_value());
      if (s->endpoints["whole"] >= n) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::int64_t rejected() const {
    auto s = platform->stats();
    EXPECT_TRUE(s.has_value());
    return s ? s->rejected : -1;
  }

  quillsum::testing::mariadbServer* db = nullptr;
  std::unique_ptr<standInServer> platform;
  std::string workDir, contentPath;
  std::string content = "supervised firmware bytes\n";
  std::vector<std::string> rowSQL;
};

// Rows that fail for reasons of their own (a file the platform lacks, a
// short body) next to rows that succeed: the supervisor passes every line
// through as the tool wrote it, never trips even at a limit of one row, and
// ends with the status for failed rows.
TEST_F(superviseRun, passesLinesThroughAndRowFailuresNeverTrip) {
  serve({{},
         {.faults = "[]", .served = false},
         {},
         {.faults = R"([{"endpoint":"whole","length_delta":-1}])"},
         {}});
  const std::vector<std::string> tool = toolArgs({"--workers", "1"});
  // Every statement and request of each run, to compare: the channel adds
  // nothing to either.
  const auto traffic = [&] {
    auto log = db->generalLogOf(db->user());
    EXPECT_TRUE(log.has_value());
    auto stats = platform->stats();
    EXPECT_TRUE(stats.has_value());
    std::vector<std::string> t;
    if (log) {
      for (const auto& [command, text] : *log) t.push_back(command + " " + text);
    }
    if (stats) {
      t.push_back(fmt::format("requests={} connections={} rejected={}",
                              stats->requests, stats->connections,
                              stats->rejected));
      for (const auto& [endpoint, n] : stats->endpoints) {
        t.push_back(fmt::format("{}={}", endpoint, n));
      }
    }
    return t;
  };
  ASSERT_TRUE(db->startGeneralLog().has_value());
  const childProcess::outcome alone = childProcess::run(
      QUILLSUM_BINARY, tool,
      quillsum::testing::runEnvironment(db->user(), db->password(), keys),
      workDir, waitLimit);
  EXPECT_EQ(alone.status, 1) << alone.err;
  const std::vector<std::string> aloneTraffic = traffic();

  ASSERT_TRUE(db->recreateFirmwareTable().has_value());
  insertRows();
  ASSERT_TRUE(platform->reset().has_value());
  ASSERT_TRUE(db->startGeneralLog().has_value());
  const std::string metrics = workDir + "/quillsum.prom";
  const childProcess::outcome o =
      supervised({"--breaker_rows=1", "--metrics_file", metrics}, tool);
  const std::vector<std::string> supervisedTraffic = traffic();
  ASSERT_TRUE(db->stopGeneralLog().has_value());
  EXPECT_FALSE(aloneTraffic.empty());
  EXPECT_EQ(supervisedTraffic, aloneTraffic);
  expectEnd(o, 1, "部分记录失败");
  EXPECT_EQ(untimed(o.err, false), untimed(alone.err, false)) << o.err;
  EXPECT_EQ(untimed(o.err, true).size(), untimed(alone.err, true).size() + 2)
      << "two lines of its own, the tool it runs and the exit status:\n"
      << o.err;
  EXPECT_EQ(untimed(o.err, true).at(0),
            fmt::format("监督: quillsum-supervise {} 运行 \"{}\"",
                        readVersion(), QUILLSUM_BINARY));
  EXPECT_EQ(logLinesWith(o.err, "失败 ").size(), 2u) << o.err;
  EXPECT_EQ(o.out, "");
  expectMetricsMatchSummary(metrics, o.err, 1);
  EXPECT_EQ(readMetrics(metrics).at(sampleName("quillsum_bytes_hashed_total")),
            3.0 * static_cast<double>(content.size()));
  EXPECT_EQ(readMetrics(metrics).at(sampleName("quillsum_breaker_tripped")), 0);
}

// A wrong secret key: every row is refused. The breaker stops the run after
// the default ten rows, so the platform sees a few dozen rejected requests
// instead of three for each of the hundred rows; the tool still writes its
// summary.
TEST_F(superviseRun, wrongKeyTripsTheBreaker) {
  serve(std::vector<rowFile>(100));
  const std::string metrics = workDir + "/quillsum.prom";
  const childProcess::outcome o =
      supervised({"--metrics_file", metrics},
                 toolArgs({"--workers", "4", "--batch_size", "10"}), wrongKeys);
  expectEnd(o, 3, "熔断");
  EXPECT_EQ(logLinesWith(o.err, "监督: 熔断: ").size(), 1u) << o.err;
  EXPECT_EQ(logLinesWith(o.err, "监督: 熔断: ")[0],
            "监督: 熔断: 连续 10 行因同一系统性原因失败（平台拒绝认证），已向 "
            "quillsum 发送 SIGTERM");
  // The stop may catch the tool reading a page ("停止: 读取待处理记录:
  // context canceled") or between pages.
  EXPECT_TRUE(
      logLinesWith(o.err, "停止: ").at(0).ends_with(": context canceled"))
      << o.err;
  const std::vector<double> s = summaryCounts(o.err);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_GE(s[2], 10);
  // Ten rows, those that ended beside the tenth, and those in the workers'
  // hands when the SIGTERM came: three attempts each at most.
  EXPECT_LE(rejected(), 3 * (10 + 2 * 4)) << o.err;
  EXPECT_GE(rejected(), 3 * 10);
  expectMetricsMatchSummary(metrics, o.err, 3);
  EXPECT_EQ(readMetrics(metrics).at(sampleName("quillsum_breaker_tripped")), 1);
}

// A platform address where nothing listens trips it too, on its own kind.
TEST_F(superviseRun, refusedConnectionsTripTheBreaker) {
  serve(std::vector<rowFile>(12));
  result<int> port = quillsum::testing::freePort();
  ASSERT_TRUE(port.has_value());
  std::vector<std::string> tool = toolArgs({"--workers", "3"});
  tool[1] = fmt::format("http://127.0.0.1:{}", *port);
  const childProcess::outcome o = supervised({"--breaker_rows=3"}, tool);
  expectEnd(o, 3, "熔断");
  EXPECT_EQ(logLinesWith(o.err, "监督: 熔断: ").at(0),
            "监督: 熔断: 连续 3 行因同一系统性原因失败（连接被拒绝或中断），"
            "已向 quillsum 发送 SIGTERM")
      << o.err;
  EXPECT_EQ(summaryCounts(o.err).size(), 4u);
}

// Started from a build tree with no --tool, the supervisor runs the tool
// of its own build, not one that comes first on PATH, and says so first.
TEST_F(superviseRun, runsTheToolOfItsOwnBuild) {
  const std::string decoy = workDir + "/quillsum";
  std::ofstream(decoy) << "#!/bin/sh\necho decoy >&2\nexit 0\n";
  ASSERT_EQ(::chmod(decoy.c_str(), 0755), 0);
  const childProcess::outcome o =
      childProcess::run(QUILLSUM_SUPERVISE_BINARY, {"--", "--help"},
                        {"PATH=" + workDir + ":/usr/bin:/bin"}, workDir,
                        waitLimit);
  EXPECT_EQ(o.err.find("decoy"), std::string::npos) << o.err;
  EXPECT_EQ(untimed(o.err, true).at(0),
            fmt::format("监督: quillsum-supervise {} 运行 \"{}\"",
                        readVersion(), QUILLSUM_BINARY))
      << o.err;
}

// What the breaker makes of failures a hostile platform or a broken proxy
// produce: only what the tool's layers call systemic trips it, whatever
// the texts say and however the code is written.
TEST_F(superviseRun, tripsOnKindsNotTexts) {
  const quillsum::testing::refusingProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  struct {
    const char* name;
    std::size_t rows;
    std::string faults;
    bool viaProxy;  // an https platform behind a proxy that answers 407
    int status;
    std::string kind;  // in the breaker's line; empty: no trip
  } cases[] = {
      // A business error of the file's own whose message merely names a
      // refusal.
      {"business message naming 401", 30,
       R"([{"endpoint":"whole","body":"{\"code\":500,\"message\":\"平台下载业务错误 code=401 (quota of this file)\"}"}])",
       false, 1, ""},
      {"metadata code 401 as a text", 40,
       R"([{"endpoint":"metadata","body":"{\"code\":\"401\",\"message\":\"x\"}"}])",
       false, 3, "平台拒绝认证"},
      {"proxy answering CONNECT with 407", 40, "[]", true, 3, "代理拒绝"},
      {"502 to everything", 40, R"([{"status":502}])", false, 3,
       "同一地址网关故障"},
      // The platform's own fault on each file: the next file may work.
      {"500 to everything", 12, R"([{"status":500}])", false, 1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    rowSQL.clear();
    platform.reset();
    serve(std::vector<rowFile>(tc.rows, rowFile{.faults = tc.faults}));
    std::vector<std::string> tool = toolArgs({"--workers", "10"});
    std::vector<std::string> env;
    if (tc.viaProxy) {
      tool[1] = "https://platform.invalid";
      env = {"https_proxy=" + proxy.url()};
    }
    const std::string metrics = workDir + "/quillsum.prom";
    const childProcess::outcome o =
        supervised({"--metrics_file", metrics}, tool, keys, env);
    EXPECT_EQ(o.status, tc.status) << o.err;
    const std::vector<std::string> trips = logLinesWith(o.err, "监督: 熔断: ");
    if (tc.kind.empty()) {
      EXPECT_TRUE(trips.empty()) << o.err;
    } else {
      EXPECT_EQ(trips.size(), 1u) << o.err;
      for (const std::string& t : trips) {
        EXPECT_NE(t.find("（" + tc.kind + "）"), std::string::npos) << t;
      }
    }
    EXPECT_EQ(promtool({"check", "metrics"}, metrics), 0);
    if (tc.viaProxy) {
      EXPECT_GE(proxy.refused(), 10);
    }
  }
}

// Metrics labels stay valid whatever the options say: an owner that is not
// UTF-8 (the tool refuses it, and the run cannot start) still gives a file
// the collector reads, so the "cannot run" alert can fire.
TEST_F(superviseRun, metricsPassPromtoolWhateverTheOwner) {
  serve({{}});
  const std::string metrics = workDir + "/quillsum.prom";
  std::vector<std::string> tool = toolArgs({});
  tool.push_back("--owner_id=12\xff\xfe\"\\\n3");
  const childProcess::outcome o = supervised({"--metrics_file", metrics}, tool);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(promtool({"check", "metrics"}, metrics), 0)
      << quillsum::testing::readText(metrics);
}

// A tool that dies in the middle of a line: the supervisor's own line
// after it starts a line of its own.
TEST_F(superviseRun, endsACutOffLineBeforeItsOwn) {
  const std::string script = workDir + "/half-line.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf 'cut off HTTP 401' >&2\nexit 2\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const childProcess::outcome o = childProcess::run(
      QUILLSUM_SUPERVISE_BINARY, {"--tool", script}, {}, workDir, waitLimit);
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find("cut off HTTP 401\n"), std::string::npos) << o.err;
  EXPECT_EQ(quillsum::testing::lastLogLine(o.err),
            "监督: 退出状态 2（未能开始运行或未能读取待处理记录）")
      << o.err;
}

// The candidates counted first with a dry run whose lines stay hidden, and
// progress on standard output while two downloads take their time.
TEST_F(superviseRun, countsFirstAndReportsProgress) {
  const std::string slow = R"([{"endpoint":"whole","delay_ms":1500}])";
  serve({{}, {.faults = slow}, {}, {.faults = slow}, {}, {}});
  const std::string metrics = workDir + "/quillsum.prom";
  const childProcess::outcome o =
      supervised({"--count_first", "--progress_interval=1",
                  "--metrics_interval=1", "--metrics_file", metrics},
                 toolArgs({"--workers", "1"}));
  expectEnd(o, 0, "全部候选已处理");
  EXPECT_EQ(logLinesWith(o.err, "监督: 预先计数: ").at(0),
            "监督: 预先计数: 候选=6");
  EXPECT_EQ(logLinesWith(o.err, "候选 id=").size(), 0u) << o.err;
  EXPECT_EQ(logLinesWith(o.err, "汇总 ").size(), 1u) << o.err;
  const std::vector<std::string> progress = logLinesWith(o.out, "监督: 进度 ");
  ASSERT_FALSE(progress.empty()) << o.out;
  EXPECT_TRUE(progress[0].starts_with("监督: 进度 已处理=")) << progress[0];
  EXPECT_NE(progress[0].find("/6 速率="), std::string::npos) << progress[0];
  EXPECT_NE(progress[0].find(" 行/秒 预计剩余="), std::string::npos)
      << progress[0];
  expectMetricsMatchSummary(metrics, o.err, 0);
}

// Runs that cannot start: each ends with status 2 (75 for the lock) and
// says why, the tool's own stop line passed through unchanged.
TEST_F(superviseRun, statusesOfRunsThatCannotStart) {
  serve({{}});
  result<int> freePort = quillsum::testing::freePort();
  ASSERT_TRUE(freePort.has_value());
  const std::string lockPath = workDir + "/quillsum.lock";
  struct testCase {
    std::string_view name;
    std::vector<std::string> own, tool;
    bool dropTable, holdLock;
    int wantStatus;
    std::string wantLine;  // the line before the exit status line
    // The exit status the metrics file ends with; -1: no metrics file is
    // written (the one there belongs to the run that holds the lock).
    int wantMetricsStatus;
  };
  const std::string metrics = workDir + "/quillsum.prom";
  std::vector<std::string> noAPI = toolArgs({});
  noAPI.erase(noAPI.begin(), noAPI.begin() + 2);
  std::vector<std::string> downDB = toolArgs({});
  downDB[3] = fmt::format("127.0.0.1:{}", *freePort);
  const testCase cases[] = {
      {"settings",
       {},
       noAPI,
       false,
       false,
       2,
       "停止: api_url 必须是包含 http(s):// "
       "的平台根地址，不能包含路径、凭据、查询参数",
       2},
      {"database down",
       {},
       downDB,
       false,
       false,
       2,
       fmt::format("停止: 连接 MySQL: Can't connect to server on '127.0.0.1' "
                   "(111)"),
       2},
      {"no table",
       {},
       toolArgs({}),
       true,
       false,
       2,
       "停止: t_firmware 缺少字段 id，请核对表结构",
       2},
      {"tool missing",
       {"--tool", "/no/such/quillsum"},
       toolArgs({}),
       false,
       false,
       2,
       "监督: 无法启动 quillsum: /no/such/quillsum 不可执行",
       2},
      {"lock held",
       {"--lock_file", lockPath},
       toolArgs({}),
       false,
       true,
       75,
       fmt::format("监督: 锁文件 \"{}\" 已被占用，上一次运行尚未结束；未启动 "
                   "quillsum",
                   lockPath),
       -1},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.dropTable) {
      ASSERT_TRUE(db->exec("DROP TABLE t_firmware").has_value());
    }
    quillsum::uniqueFd held;
    if (tc.holdLock) {
      held = quillsum::uniqueFd(
          ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    }
    ASSERT_TRUE(platform->reset().has_value());
    // A later --tool wins over the fixture's.
    std::vector<std::string> own = tc.own;
    own.insert(own.end(), {"--metrics_file", metrics});
    ::unlink(metrics.c_str());
    const childProcess::outcome o = supervised(own, tc.tool);
    EXPECT_EQ(o.status, tc.wantStatus) << o.err;
    const std::vector<std::string> lines = untimed(o.err, true);
    ASSERT_GE(lines.size(), 2u) << o.err;
    EXPECT_EQ(lines[lines.size() - 2], tc.wantLine) << o.err;
    auto s = platform->stats();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->requests, 0);
    if (tc.wantMetricsStatus < 0) {
      EXPECT_NE(::access(metrics.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(promtool({"check", "metrics"}, metrics), 0);
      EXPECT_EQ(readMetrics(metrics)[sampleName("quillsum_exit_status")],
                tc.wantMetricsStatus);
    }
    if (tc.dropTable) {
      ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    }
  }
}

// The same runs against a server with its own CA that takes TCP logins
// only over TLS; the TLS files reach the tool in the supervisor's hello.
class superviseTLSRun : public superviseRun {
 protected:
  static void SetUpTestSuite() {
    auto s = quillsum::testing::mariadbServer::start(
        {.serverArgs = {}, .tls = true});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    tlsServer() = std::move(*s);
  }
  static void TearDownTestSuite() { tlsServer().reset(); }
  static std::unique_ptr<quillsum::testing::mariadbServer>& tlsServer() {
    static std::unique_ptr<quillsum::testing::mariadbServer> s;
    return s;
  }
  void SetUp() override {
    superviseRun::SetUp();
    ASSERT_TRUE(tlsServer() != nullptr);
    db = tlsServer().get();
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
  }
  std::string filledRows() const {
    auto rows = db->query(
        "SELECT COUNT(*) FROM t_firmware WHERE file_sha512 IS NOT NULL AND "
        "file_sha512 <> ''");
    EXPECT_TRUE(rows.has_value());
    return rows ? (*rows)[0][0].text : "";
  }
};

TEST_F(superviseTLSRun, runOverVerifiedTLSUpdatesEveryRow) {
  serve(std::vector<rowFile>(5));
  const childProcess::outcome o = supervised(
      {"--mysql_tls_ca", db->tlsFile("ca.pem")}, toolArgs({"--workers", "2"}));
  expectEnd(o, 0, "全部候选已处理");
  EXPECT_EQ(filledRows(), "5");
  EXPECT_EQ(summaryCounts(o.err), (std::vector<double>{5, 5, 0, 0}));
}

// Each refusal ends the run before any row is read, with a stop line that
// says what failed, and changes nothing.
TEST_F(superviseTLSRun, refusedConnectionsStopTheRunAndChangeNothing) {
  serve(std::vector<rowFile>(3));
  const std::string ca = db->tlsFile("ca.pem");
  const std::string otherCA = db->tlsFile("other-ca.pem");
  const std::string looseKey = workDir + "/loose.key";
  std::ofstream(looseKey) << "key";
  ASSERT_EQ(::chmod(looseKey.c_str(), 0644), 0);
  std::vector<std::string> byName = toolArgs({});
  byName[3] = fmt::format("localhost:{}", db->port());
  const auto tlsPhrase = [](const std::string& caFile, std::string_view host) {
    return fmt::format(
        "TLS 失败（证书须由 CA 文件 \"{}\" 签发并含服务器名 \"{}\"，TLS 1.2 "
        "及以上）",
        caFile, host);
  };
  struct testCase {
    std::string name;
    std::vector<std::string> own, tool;
    std::string wantLine;
  };
  const testCase cases[] = {
      {"in the clear",
       {},
       toolArgs({}),
       fmt::format("停止: 连接 MySQL: Error 1045 (28000): Access denied for "
                   "user '{}'@'127.0.0.1' (using password: YES)",
                   db->user())},
      {"another CA",
       {"--mysql_tls_ca", otherCA},
       toolArgs({}),
       "停止: 连接 MySQL: " + tlsPhrase(otherCA, "127.0.0.1") +
           ": TLS/SSL error: self-signed certificate in certificate chain"},
      {"another name",
       {"--mysql_tls_ca", ca},
       byName,
       "停止: 连接 MySQL: " + tlsPhrase(ca, "localhost") +
           ": TLS/SSL error: Validation of SSL server certificate failed"},
      {"a key others can read",
       {"--mysql_tls_ca", ca, "--mysql_tls_cert", db->tlsFile("client.pem"),
        "--mysql_tls_key", looseKey},
       toolArgs({}),
       fmt::format("停止: 连接 MySQL: MySQL TLS 私钥 \"{}\" 的权限为 0644，组"
                   "或其他用户也能访问；请改为 0600（chmod 600）",
                   looseKey)},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(platform->reset().has_value());
    const childProcess::outcome o = supervised(tc.own, tc.tool);
    EXPECT_EQ(o.status, 2) << o.err;
    const std::vector<std::string> lines = untimed(o.err, true);
    ASSERT_GE(lines.size(), 2u) << o.err;
    EXPECT_EQ(lines[lines.size() - 2], tc.wantLine) << o.err;
    EXPECT_EQ(filledRows(), "0");
    auto st = platform->stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->requests, 0);
  }
}

// Stops while downloads hang mid-body at the stand-in, in every way a
// session can end: each gives the tool's summary, its own stop line, and
// status 4. A hang-up sent to the whole process group (what a login shell
// does to its jobs when the connection drops) kills the tool run on its
// own without a summary; supervised, the tool ignores SIGHUP and gets
// SIGTERM instead.
TEST_F(superviseRun, signalsEndTheRunWithASummary) {
  const std::string stall =
      R"([{"endpoint":"whole","delay_after":1,"delay_ms":60000}])";
  serve(std::vector<rowFile>(6, rowFile{.faults = stall}));
  enum class how { term, hup, groupHup, hangUp, ctrlC };
  struct testCase {
    std::string_view name;
    how action;
    bool supervisedRun;
    std::string_view wantNote;  // the supervisor's line about the signal
  };
  const testCase cases[] = {
      {"SIGTERM", how::term, true, "监督: 收到 SIGTERM，已转发给 quillsum"},
      {"SIGHUP", how::hup, true,
       "监督: 收到 SIGHUP，已向 quillsum 发送 SIGTERM"},
      {"SIGHUP to the process group", how::groupHup, true,
       "监督: 收到 SIGHUP，已向 quillsum 发送 SIGTERM"},
      {"the terminal hangs up", how::hangUp, true,
       "监督: 收到 SIGHUP，已向 quillsum 发送 SIGTERM"},
      {"^C on the terminal", how::ctrlC, true,
       "监督: 收到终端的 SIGINT，quillsum 已同时收到，不再重复发送"},
      {"SIGHUP to the process group, tool alone", how::groupHup, false, ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    insertRows();
    ASSERT_TRUE(platform->reset().has_value());
    const std::vector<std::string> tool = toolArgs({"--workers", "2"});
    std::unique_ptr<childProcess> t = onTerminal(
        tc.supervisedRun ? QUILLSUM_SUPERVISE_BINARY : QUILLSUM_BINARY,
        tc.supervisedRun ? supervisedArgs({}, tool) : tool);
    ASSERT_NE(t, nullptr);
    // Both workers' downloads have reached the stand-in, which holds them.
    ASSERT_NO_FATAL_FAILURE(awaitDownloads(2));
    switch (tc.action) {
      case how::term:
        ::kill(t->id(), SIGTERM);
        break;
      case how::hup:
        ::kill(t->id(), SIGHUP);
        break;
      case how::groupHup:
        ::kill(-t->id(), SIGHUP);
        break;
      case how::hangUp:
        t->hangUp();
        break;
      case how::ctrlC:
        EXPECT_TRUE(t->type("\x03"));
        break;
    }
    const childProcess::outcome o = t->wait(waitLimit);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG"))
      fmt::print(stderr, "{}----\n", o.err);
    EXPECT_FALSE(o.timedOut) << o.err;
    if (!tc.supervisedRun) {
      EXPECT_EQ(o.status, 128 + SIGHUP) << o.err;
      EXPECT_EQ(logLinesWith(o.err, "汇总 ").size(), 0u) << o.err;
      continue;
    }
    expectEnd(o, 4, "被信号停止");
    EXPECT_EQ(logLinesWith(o.err, "汇总 dry_run=false 候选=").size(), 1u)
        << o.err;
    const std::vector<std::string> tools = untimed(o.err, false);
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools.back(), "停止: context canceled") << o.err;
    EXPECT_EQ(logLinesWith(o.err, "监督: 收到").size(), 1u) << o.err;
    EXPECT_EQ(logLinesWith(o.err, "监督: 收到").at(0), tc.wantNote) << o.err;
  }
}

// The tool's process ID: the one child of the supervisor (after its
// counting run, if any); -1 while it has none.
pid_t toolOf(pid_t supervisor) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", supervisor,
                               supervisor));
  long pid = -1;
  in >> pid;
  return in ? static_cast<pid_t>(pid) : -1;
}

// Endings that nobody asked for, or that leave no record: the tool killed
// from outside (what an out-of-memory kill or a crash looks like) is not a
// stop someone asked for, the deadline stops a hung run with a status of
// its own, and a run whose last metrics cannot be written or pushed does
// not end as though all were well. Each status is also in the metrics
// where a file can be written.
TEST_F(superviseRun, endingsNobodyAskedFor) {
  const std::string stall =
      R"([{"endpoint":"whole","delay_after":1,"delay_ms":60000}])";
  serve({rowFile{.faults = stall}, rowFile{.faults = stall}});
  result<int> refused = quillsum::testing::freePort();
  ASSERT_TRUE(refused.has_value());
  const std::string metrics = workDir + "/quillsum.prom";
  const std::string unwritable = workDir + "/no-such-folder/quillsum.prom";
  enum class how { none, killTool, crashTool };
  struct testCase {
    std::string_view name;
    std::vector<std::string> own;
    how action;
    bool stalls;  // the downloads hang at the stand-in; else a dry run
    int wantStatus;
    std::string_view wantText, wantNote;
    bool metricsWritten;
  };
  const testCase cases[] = {
      {"tool SIGKILLed", {"--metrics_file", metrics}, how::killTool, true, 5,
       "quillsum 被无人发送的信号终止", "监督: quillsum 被 SIGKILL 终止",
       true},
      {"tool crashed", {"--metrics_file", metrics}, how::crashTool, true, 5,
       "quillsum 被无人发送的信号终止", "监督: quillsum 被 SIGABRT 终止",
       true},
      {"deadline",
       {"--metrics_file", metrics, "--deadline", "2"},
       how::none,
       true,
       6,
       "运行超过期限",
       "监督: 运行已超过期限 2 秒，已向 quillsum 发送 SIGTERM",
       true},
      {"metrics file cannot be written",
       {"--metrics_file", unwritable},
       how::none,
       false,
       7,
       "运行已结束，但最终指标未能写出或推送",
       "监督: 本次运行以状态 0 结束，但最终指标未能写出或推送",
       false},
      {"Pushgateway refuses",
       {"--metrics_file", metrics, "--push_url",
        fmt::format("http://127.0.0.1:{}", *refused)},
       how::none,
       false,
       7,
       "运行已结束，但最终指标未能写出或推送",
       "监督: 本次运行以状态 0 结束，但最终指标未能写出或推送",
       true},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db->recreateFirmwareTable().has_value());
    insertRows();
    ASSERT_TRUE(platform->reset().has_value());
    ::unlink(metrics.c_str());
    const std::vector<std::string> tool = toolArgs(
        tc.stalls ? std::vector<std::string>{"--workers", "2"}
                  : std::vector<std::string>{"--dry_run"});
    std::unique_ptr<childProcess> t =
        onTerminal(QUILLSUM_SUPERVISE_BINARY, supervisedArgs(tc.own, tool));
    ASSERT_NE(t, nullptr);
    if (tc.action != how::none) {
      ASSERT_NO_FATAL_FAILURE(awaitDownloads(2));
      const pid_t pid = toolOf(t->id());
      ASSERT_GT(pid, 0);
      // SIGABRT for the crash: the sanitizers' builds catch SIGSEGV and
      // exit instead of dying of it.
      ::kill(pid, tc.action == how::killTool ? SIGKILL : SIGABRT);
    }
    const childProcess::outcome o = t->wait(waitLimit);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG"))
      fmt::print(stderr, "{}----\n", o.err);
    EXPECT_FALSE(o.timedOut) << o.err;
    expectEnd(o, tc.wantStatus, tc.wantText);
    EXPECT_EQ(logLinesWith(o.err, std::string(tc.wantNote)).size(), 1u)
        << o.err;
    if (tc.metricsWritten) {
      const std::map<std::string, double> m = readMetrics(metrics);
      const auto it = m.find(sampleName("quillsum_exit_status"));
      ASSERT_NE(it, m.end()) << quillsum::testing::readText(metrics);
      // The file's own ending: the status before its push failed.
      EXPECT_EQ(it->second, tc.wantStatus == 7 ? 0 : tc.wantStatus);
    }
  }
}

// The alert rules the guide ships are valid rules.
TEST(alertRules, passPromtool) {
  EXPECT_EQ(promtool({"check", "rules", QUILLSUM_ALERT_RULES}), 0);
}

}  // namespace
}  // namespace quillsum::supervise
