// Whole runs of the built quillsum binary while the database or the platform
// fails under them: killed, frozen, or started again on the same port. Every
// fault lands while downloads stall mid-body at the stand-in, so it meets
// work in flight however fast the machine is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "testing/child_process.h"
#include "testing/daemon.h"
#include "testing/mariadb_server.h"
#include "testing/stand_in_manifest.h"
#include "testing/stand_in_server.h"
#include "testing/whole_run.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;
using quillsum::testing::childProcess;
using quillsum::testing::lastLogLine;
using quillsum::testing::logLinesWith;
using quillsum::testing::mariadbServer;
using quillsum::testing::standInServer;

constexpr std::string_view ownerID = "1817807339049136130";
constexpr quillsum::testing::runKeys keys = {.owner = ownerID,
                                             .accessKey = "fault-access",
                                             .secretKey = "fault-secret-Wq7"};

// Bounds every wait; reached only when something hangs.
constexpr std::chrono::milliseconds waitLimit = 120s;

// One file of the platform and the row that refers to it (id = index + 1).
struct sampleFile {
  std::string name;
  std::string content;
};

class faultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server of its own, since these tests kill and freeze it.
    auto started = mariadbServer::start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    db = std::move(*started);
    result<void> made = db->recreateFirmwareTable();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    auto dir = quillsum::testing::makeScratchDir("quillsum-fault");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    workDir = *dir;
  }

  void TearDown() override {
    platform.reset();
    db.reset();
    quillsum::testing::removeScratchDir(workDir);
  }

  // Serves `count` files of 256 KiB and inserts their rows. Rows with odd
  // ids are downloaded whole, the others in four chunks. Except for the
  // first `fast` files, a file's first content reply stalls for stallMs
  // after its first 4 KiB.
  void serve(int count, int fast, int stallMs) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(count));
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) {
      sampleFile& f = files.emplace_back();
      f.name = fmt::format("f{}.bin", i + 1);
      const std::int64_t chunkSize = i % 2 == 0 ? 1 << 20 : 1 << 16;
      f.content.resize(256 << 10);
      for (char& c : f.content) c = static_cast<char>(rng());
      const std::string path = workDir + "/" + f.name;
      std::ofstream(path, std::ios::binary) << f.content;
      const std::string faults =
          i < fast ? "[]"
                   : fmt::format(R"([{{"endpoint":"download","times":1,)"
                                 R"("delay_after":4096,"delay_ms":{}}}])",
                                 stallMs);
      entries.push_back(
          quillsum::testing::manifestEntry(f.name, chunkSize, path, faults));
      ASSERT_TRUE(db->exec(quillsum::testing::firmwareRowSQL(
                               i + 1, ownerID, f.name, "'key-" + f.name + "'"))
                      .has_value());
    }
    auto started = standInServer::start(quillsum::testing::manifestOf(entries),
                                        quillsum::testing::standInFor(keys));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    platform = std::move(*started);
  }

  std::unique_ptr<childProcess> launch() const {
    return childProcess::start(
        QUILLSUM_BINARY,
        quillsum::testing::runArguments(
            platform->url(), db->address(), keys,
            {"--workers", "2", "--batch_size", "2"}),
        quillsum::testing::runEnvironment(db->user(), db->password(), keys),
        workDir);
  }

  // Starts a run and returns once the downloads of the rows at `stalled`
  // (indexes) have reached the stand-in, which holds them mid-body.
  std::unique_ptr<childProcess> launchUntilStalled(
      std::initializer_list<std::size_t> stalled) const {
    std::unique_ptr<childProcess> p = launch();
    if (!p) {
      ADD_FAILURE() << "cannot start " << QUILLSUM_BINARY;
      return p;
    }
    for (std::size_t index : stalled) {
      if (!waitForDownload(index)) {
        ADD_FAILURE() << files[index].name << " was never asked for\n"
                      << p->errSoFar();
        return nullptr;
      }
    }
    return p;
  }

  // Waits for the end of a run and checks what holds for every run.
  static childProcess::outcome finish(childProcess& p) {
    childProcess::outcome o = p.wait(waitLimit);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG")) {
      fmt::print(stderr, "{}----\n", o.err);
    }
    EXPECT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.find(keys.secretKey), std::string::npos) << o.err;
    EXPECT_EQ(logLinesWith(o.err, "汇总 dry_run=false 候选=").size(), 1u)
        << o.err;
    return o;
  }

  // True once a content request of file `index` has reached the stand-in.
  bool waitForDownload(std::size_t index) const {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = platform->stats();
      if (s) {
        const auto& pf = s->files[files[index].name];
        if (pf.whole + pf.chunk > 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static bool logged(const std::string& log, std::string_view marker,
                     std::size_t index) {
    return !logLinesWith(log, fmt::format("{} id={} ", marker, index + 1))
                .empty();
  }

  enum class rowsWant {
    allDone,   // every row holds its four right digests
    asLogged,  // rows the log shows done hold them, the others none
    // As asLogged, but rows not shown done may hold the right ones too: the
    // database may have committed an update whose answer died with it.
    asLoggedOrCommitted,
  };

  void expectDigests(rowsWant rule, const std::string& log = "") const {
    auto rows = db->query(
        "SELECT file_md5, file_sha1, file_sha256, file_sha512 FROM t_firmware "
        "ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), files.size());
    const std::vector<std::string> none(4);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].name);
      std::vector<std::string> got;
      for (const nullText& v : (*rows)[i]) got.push_back(v.text);
      const std::vector<std::string> want =
          quillsum::testing::expectedDigests(files[i].content);
      if (rule == rowsWant::allDone || logged(log, "完成", i)) {
        EXPECT_EQ(got, want);
      } else if (rule == rowsWant::asLoggedOrCommitted && got != none) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(got, none) << log;
      }
    }
  }

  // A second run picks up every row the first one left and completes it.
  void expectRerunCompletes() const {
    std::unique_ptr<childProcess> again = launch();
    ASSERT_NE(again, nullptr);
    const childProcess::outcome o = finish(*again);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(logLinesWith(o.err, "失败 ").size(), 0u) << o.err;
    expectDigests(rowsWant::allDone);
  }

  std::unique_ptr<mariadbServer> db;
  std::unique_ptr<standInServer> platform;
  std::vector<sampleFile> files;
  std::string workDir;
};

TEST_F(faultTest, aDatabaseKilledMidRunEndsTheRunAndARerunCompletesIt) {
  serve(8, 2, 2000);
  // Rows 1 and 2 are written; both workers stall in rows 3 and 4.
  std::unique_ptr<childProcess> p = launchUntilStalled({2, 3});
  ASSERT_NE(p, nullptr);
  db->kill();

  const childProcess::outcome o = finish(*p);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(lastLogLine(o.err).starts_with("停止: ")) << o.err;
  EXPECT_TRUE(logged(o.err, "完成", 0)) << o.err;
  EXPECT_TRUE(logged(o.err, "失败", 2)) << o.err;

  // Same port, same data directory: what the run wrote has survived.
  ASSERT_TRUE(db->restart().has_value());
  expectDigests(rowsWant::asLoggedOrCommitted, o.err);
  expectRerunCompletes();
}

TEST_F(faultTest, aDatabaseFrozenWithinTheTimeLimitsOnlyDelaysTheRun) {
  serve(6, 0, 300);
  std::unique_ptr<childProcess> p = launchUntilStalled({0, 1});
  ASSERT_NE(p, nullptr);
  // Far below the client's 30-second read and write limits; the two
  // downloads end meanwhile, and their updates wait on the frozen server.
  db->freeze();
  std::this_thread::sleep_for(3s);
  db->thaw();

  const childProcess::outcome o = finish(*p);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lastLogLine(o.err),
            "汇总 dry_run=false 候选=6 已更新=6 失败=0 跳过=0");
  expectDigests(rowsWant::allDone);
}

TEST_F(faultTest, aPlatformRestartedMidRunRetriesOrFailsButNeverWritesWrong) {
  serve(6, 0, 1500);
  std::unique_ptr<childProcess> p = launchUntilStalled({0, 1});
  ASSERT_NE(p, nullptr);
  // Both replies break off mid-body.
  platform->kill();
  ASSERT_TRUE(platform->restart().has_value());

  const childProcess::outcome o = finish(*p);
  const std::size_t failed = logLinesWith(o.err, "失败 ").size();
  EXPECT_EQ(o.status, failed == 0 ? 0 : 1) << o.err;
  auto seen = platform->stats();
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_NE(logged(o.err, "完成", i), logged(o.err, "失败", i)) << o.err;
  }
  for (std::size_t i : {0, 1}) {
    SCOPED_TRACE(files[i].name);
    // A row in flight was asked for again from the new process, or failed.
    EXPECT_TRUE(logged(o.err, "失败", i) ||
                seen->files[files[i].name].metadata > 0)
        << o.err;
  }
  expectDigests(rowsWant::asLogged, o.err);
  expectRerunCompletes();
}

}  // namespace
}  // namespace quillsum
