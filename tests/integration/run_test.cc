// End-to-end runs of the built quillsum binary against a throwaway MariaDB
// and the platform stand-in, both on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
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
using quillsum::testing::expectedDigests;
using quillsum::testing::lastLogLine;
using quillsum::testing::logLinesWith;
using quillsum::testing::mariadbEnvironment;
using quillsum::testing::standInServer;

const auto* const mariadb =
    ::testing::AddGlobalTestEnvironment(new mariadbEnvironment);

constexpr std::string_view ownerID = "1817807339049136130";
constexpr std::string_view otherOwner = "42";
constexpr quillsum::testing::runKeys keys = {
    .owner = ownerID, .accessKey = "e2e-access", .secretKey = "e2e-secret-Zq9"};

// One file of the platform and the row that refers to it.
struct sampleFile {
  std::string name;
  std::int64_t size = 0;
  std::int64_t chunkSize = 0;
  std::string faults = "[]";  // the stand-in's fault rules, as JSON
  bool keyInRow = true;       // false: file_key NULL, taken from metadata
  std::string content;        // filled by the fixture
};

sampleFile file(std::string name, std::int64_t size, std::int64_t chunkSize,
                std::string faults = "[]", bool keyInRow = true) {
  sampleFile f;
  f.name = std::move(name);
  f.size = size;
  f.chunkSize = chunkSize;
  f.faults = std::move(faults);
  f.keyInRow = keyInRow;
  return f;
}

class runTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = &mariadbEnvironment::server();
    result<void> made = db->recreateFirmwareTable();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    auto dir = quillsum::testing::makeScratchDir("quillsum-e2e");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    workDir = *dir;
  }

  void TearDown() override {
    platform.reset();
    quillsum::testing::removeScratchDir(workDir);
  }

  // Writes the files, starts the stand-in over them and inserts one row per
  // file with ids 1, 2, ... in the given order unless ids are given.
  void serve(std::vector<sampleFile>& files,
             std::vector<std::int64_t> ids = {}) {
    std::mt19937_64 rng(files.size());
    std::vector<std::string> entries;
    for (sampleFile& f : files) {
      f.content.resize(static_cast<std::size_t>(f.size));
      for (char& c : f.content) c = static_cast<char>(rng());
      const std::string path = workDir + "/" + f.name;
      std::ofstream(path, std::ios::binary) << f.content;
      entries.push_back(quillsum::testing::manifestEntry(f.name, f.chunkSize,
                                                         path, f.faults));
    }
    auto started = standInServer::start(quillsum::testing::manifestOf(entries),
                                        quillsum::testing::standInFor(keys));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    platform = std::move(*started);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::int64_t id =
          ids.empty() ? static_cast<std::int64_t>(i + 1) : ids[i];
      insertRow(id, ownerID, files[i].name,
                files[i].keyInRow ? "'key-" + files[i].name + "'" : "NULL");
    }
  }

  void insertRow(std::int64_t id, std::string_view owner,
                 const std::string& name, const std::string& keySQL) {
    ASSERT_TRUE(
        db->exec(quillsum::testing::firmwareRowSQL(id, owner, name, keySQL))
            .has_value());
  }

  // The environment of a run as the database account `user`.
  static std::vector<std::string> environmentOf(std::string_view user,
                                                std::string_view password) {
    return quillsum::testing::runEnvironment(user, password, keys);
  }
  std::vector<std::string> environment() const {
    return environmentOf(db->user(), db->password());
  }

  std::vector<std::string> arguments(
      const std::vector<std::string>& extra) const {
    return quillsum::testing::runArguments(
        platform ? platform->url() : "http://127.0.0.1:9", db->address(), keys,
        extra);
  }

  std::unique_ptr<childProcess> launch(const std::vector<std::string>& extra) {
    return childProcess::start(QUILLSUM_BINARY, arguments(extra), environment(),
                               workDir);
  }

  childProcess::outcome runTool(const std::vector<std::string>& extra) {
    return runAs(environment(), extra);
  }

  // Runs the program to its end with the environment env.
  childProcess::outcome runAs(const std::vector<std::string>& env,
                              const std::vector<std::string>& extra) {
    childProcess::outcome o = childProcess::run(
        QUILLSUM_BINARY, arguments(extra), env, workDir, 120s);
    expectClean(o);
    return o;
  }

  // What holds for every run: nothing on stdout, the secret nowhere.
  static void expectClean(const childProcess::outcome& o) {
    if (::getenv("QUILLSUM_E2E_SHOW_LOG"))
      fmt::print(stderr, "{}----\n", o.err);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.find(keys.secretKey), std::string::npos) << o.err;
  }

  // The digest columns of one row, or empty texts for NULL.
  std::vector<std::string> digestsOf(std::int64_t id) const {
    auto rows = db->query(fmt::format(
        "SELECT file_md5, file_sha1, file_sha256, file_sha512, modify_time "
        "FROM t_firmware WHERE id = {}",
        id));
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->size() != 1) return {};
    std::vector<std::string> out;
    for (const nullText& v : rows->front()) out.push_back(v.text);
    return out;
  }

  std::int64_t globalStatus(std::string_view name) const {
    auto rows = db->query(fmt::format("SHOW GLOBAL STATUS LIKE '{}'", name));
    if (!rows || rows->empty()) return -1;
    return std::stoll(rows->front()[1].text);
  }

  // Polls the stand-in until the file has seen `count` requests in all.
  bool waitForRequests(const std::string& file, std::int64_t count) const {
    for (int i = 0; i < 1000; ++i) {
      auto s = platform->stats();
      if (s) {
        const auto& pf = s->files[file];
        if (pf.metadata + pf.whole + pf.chunk >= count) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  quillsum::testing::mariadbServer* db = nullptr;
  std::unique_ptr<standInServer> platform;
  std::string workDir;
};

TEST_F(runTest, dryRunListsEveryCandidateAndContactsNoPlatform) {
  std::vector<sampleFile> none;
  serve(none);
  for (int id = 1; id <= 250; ++id) {
    insertRow(id, ownerID, fmt::format("f{}", id), "NULL");
  }
  insertRow(300, otherOwner, "other", "NULL");
  ASSERT_TRUE(db->exec("INSERT INTO t_firmware SELECT 301, create_user, "
                       "storage_zone, bucket_name, file_path, 'done', "
                       "file_key, 'a', 'b', 'c', 'd', modify_time "
                       "FROM t_firmware WHERE id = 1")
                  .has_value());
  const std::int64_t executedBefore = globalStatus("Com_stmt_execute");

  const childProcess::outcome o = runTool({"--dry_run", "--batch_size", "100"});

  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> listed = logLinesWith(o.err, "候选 id=");
  EXPECT_EQ(listed.size(), 250u);
  std::sort(listed.begin(), listed.end());
  EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end());
  EXPECT_EQ(lastLogLine(o.err),
            "汇总 dry_run=true 候选=250 已更新=0 失败=0 跳过=0");
  // Pages of 100, 100 and 50, then the empty read that ends paging.
  EXPECT_EQ(globalStatus("Com_stmt_execute") - executedBefore, 4);
  auto s = platform->stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->requests, 0);
  EXPECT_EQ(digestsOf(1)[0], "");
}

TEST_F(runTest, normalRunWritesTheDigestsOfEveryFileShape) {
  std::vector<sampleFile> files = {
      file("empty.bin", 0, 1024),
      file("small.bin", 100, 1 << 20),
      file("one-chunk.bin", 65536, 65536),
      file("many-chunks.bin", (1 << 20) + 123, 65536),
      file("key-from-metadata.bin", 300000, 100000, "[]", false),
      file("large.bin", 40 << 20, 8 << 20),
  };
  serve(files);

  const childProcess::outcome o = runTool({"--workers", "3"});

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lastLogLine(o.err),
            "汇总 dry_run=false 候选=6 已更新=6 失败=0 跳过=0");
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    std::vector<std::string> got = digestsOf(static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(got.size(), 5u);
    const std::string modified = got.back();
    got.pop_back();
    EXPECT_EQ(got, expectedDigests(files[i].content));
    EXPECT_NE(modified, "2024-05-06 07:08:09.120");
    EXPECT_NE(
        o.err.find(fmt::format("完成 id={} bytes={}\n", i + 1, files[i].size)),
        std::string::npos);
  }
  auto s = platform->stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->files["empty.bin"].whole, 1);
  EXPECT_EQ(s->files["one-chunk.bin"].whole, 1);
  EXPECT_EQ(s->files["one-chunk.bin"].chunk, 0);
  EXPECT_EQ(s->files["many-chunks.bin"].chunk, 17);
  EXPECT_EQ(s->files["key-from-metadata.bin"].chunk, 3);
  EXPECT_EQ(s->files["large.bin"].chunk, 5);
  EXPECT_EQ(s->rejected, 0);
}

TEST_F(runTest, aFailingFileFailsTheRunAndARerunPicksUpOnlyIt) {
  std::vector<sampleFile> files = {
      file("a.bin", 1000, 4096),
      file("broken.bin", 1000, 4096,
           R"([{"endpoint":"metadata","status":500}])"),
      file("c.bin", 5000, 4096),
  };
  serve(files);

  const childProcess::outcome o = runTool({"--workers", "2"});

  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("汇总 dry_run=false 候选=3 已更新=2 失败=1 跳过=0\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(lastLogLine(o.err),
            "停止: 1 条记录失败；排除原因后重新运行即可处理仍缺失哈希的记录");
  EXPECT_NE(o.err.find("失败 id=2 下载/计算: "
                       "/file/component/v1/files/"
                       "get-download-file-chunk-by-file-name HTTP 500\n"),
            std::string::npos)
      << o.err;
  auto s = platform->stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->files["broken.bin"].metadata, 3);
  EXPECT_EQ(digestsOf(2)[0], "");

  // The fault is gone: the next run selects the failed row alone.
  files[1].faults = "[]";
  platform.reset();
  ASSERT_TRUE(db->exec("DELETE FROM t_firmware").has_value());
  serve(files);
  ASSERT_TRUE(
      db->exec(fmt::format("UPDATE t_firmware SET file_md5 = 'x', file_sha1 "
                           "= 'x', file_sha256 = 'x', file_sha512 = 'x' "
                           "WHERE id IN (1, 3)"))
          .has_value());
  const childProcess::outcome again = runTool({});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lastLogLine(again.err),
            "汇总 dry_run=false 候选=1 已更新=1 失败=0 跳过=0");
  std::vector<std::string> got = digestsOf(2);
  got.pop_back();
  EXPECT_EQ(got, expectedDigests(files[1].content));
  EXPECT_EQ(digestsOf(1)[0], "x");
}

TEST_F(runTest, aRowChangedMeanwhileIsSkippedNotFailed) {
  std::vector<sampleFile> files = {
      file("moving.bin", 2000, 4096,
           R"([{"endpoint":"whole","delay_ms":1500}])"),
      file("steady.bin", 10, 4096),
  };
  serve(files);
  std::unique_ptr<childProcess> p = launch({"--workers", "2"});
  ASSERT_NE(p, nullptr);
  // The download of row 1 has begun: another writer renames the file.
  ASSERT_TRUE(waitForRequests("moving.bin", 2));
  ASSERT_TRUE(
      db->exec("UPDATE t_firmware SET file_name = 'renamed' WHERE id = 1")
          .has_value());
  const childProcess::outcome o = p->wait(60s);
  expectClean(o);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("跳过 id=1 记录已变更、已补齐或已删除\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(lastLogLine(o.err),
            "汇总 dry_run=false 候选=2 已更新=1 失败=0 跳过=1");
  EXPECT_EQ(digestsOf(1)[0], "");
}

// While each file downloads, another writer changes one guarded column of
// its row in a way the column's collation (utf8mb4_general_ci: blind to
// case and accents, PAD SPACE) calls no change: each such row is skipped
// and left as the writer made it, and only the row nobody touched is done.
TEST_F(runTest, aChangeOfCaseAccentOrTrailingBlankMeanwhileIsSkipped) {
  struct column {
    std::string name, accented;  // the accented value as SQL
  };
  const column columns[] = {
      {"storage_zone", "'ź1'"},
      {"bucket_name", "'/fŵ'"},
      {"file_path", "'/ṗ'"},
      {"file_name", "REPLACE(file_name, 'a', 'ä')"},
      {"file_key", "REPLACE(file_key, 'a', 'ä')"},
  };
  const std::string_view kinds[] = {"case", "accent", "trailing blank"};
  std::vector<sampleFile> files;
  std::vector<std::string> changes;
  for (const column& c : columns) {
    for (std::string_view kind : kinds) {
      const std::int64_t id = static_cast<std::int64_t>(files.size()) + 1;
      files.push_back(file(fmt::format("data-{}.bin", id), 2000, 4096,
                           R"([{"endpoint":"whole","delay_ms":4000}])"));
      const std::string value =
          kind == "case"     ? fmt::format("UPPER({})", c.name)
          : kind == "accent" ? c.accented
                             : fmt::format("CONCAT({}, ' ')", c.name);
      changes.push_back(fmt::format(
          "UPDATE t_firmware SET {} = {} WHERE id = {}", c.name, value, id));
    }
  }
  files.push_back(file("steady.bin", 10, 4096));
  serve(files);
  std::unique_ptr<childProcess> p = launch({"--workers", "16"});
  ASSERT_NE(p, nullptr);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ASSERT_TRUE(waitForRequests(files[i].name, 2)) << files[i].name;
  }
  // Every changed row still equals what was read, under the collation.
  std::string writes;
  for (const std::string& c : changes) writes += c + "; ";
  writes +=
      "SELECT COUNT(*) FROM t_firmware WHERE storage_zone = 'z1' AND "
      "bucket_name = '/fw' AND file_path = '/p' AND file_name = "
      "CONCAT('data-', id, '.bin') AND file_key = CONCAT('key-data-', id, "
      "'.bin') AND id <= " +
      std::to_string(changes.size());
  auto same = db->query(writes);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ((*same)[0][0].text, std::to_string(changes.size()));

  const childProcess::outcome o = p->wait(60s);
  expectClean(o);
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> skipped = logLinesWith(o.err, "跳过 id=");
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> want;
  for (std::size_t id = 1; id <= changes.size(); ++id) {
    want.push_back(fmt::format("跳过 id={} 记录已变更、已补齐或已删除", id));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(skipped, want);
  EXPECT_EQ(logLinesWith(o.err, "完成 id="),
            std::vector<std::string>{
                fmt::format("完成 id={} bytes=10", files.size())});
  EXPECT_EQ(lastLogLine(o.err),
            fmt::format("汇总 dry_run=false 候选={} 已更新=1 失败=0 跳过={}",
                        files.size(), changes.size()));
  for (std::size_t id = 1; id <= changes.size(); ++id) {
    SCOPED_TRACE(changes[id - 1]);
    EXPECT_EQ(
        digestsOf(static_cast<std::int64_t>(id)),
        (std::vector<std::string>{"", "", "", "", "2024-05-06 07:08:09.120"}));
  }
  std::vector<std::string> done =
      digestsOf(static_cast<std::int64_t>(files.size()));
  done.pop_back();
  EXPECT_EQ(done, expectedDigests(files.back().content));
}

// Names whose bytes no JSON text carries: a VARBINARY file_name holding
// 0xFF or 0xFE where the two differ (both would be asked for as
// "a\ufffdb.bin"), and a tis620 file_path whose 0xFF the server reads as
// U+FFFD. Each row fails before any request, naming its field, and keeps
// its empty digests; the row beside them is done as usual.
TEST_F(runTest, aNameNoRequestCanCarryFailsItsRowWithoutARequest) {
  // The platform has the file those names would be taken for.
  std::vector<sampleFile> files = {file("steady.bin", 10, 4096),
                                   file("a\xEF\xBF\xBD"
                                        "b.bin",
                                        20, 4096)};
  serve(files);
  ASSERT_TRUE(db->exec("ALTER TABLE t_firmware MODIFY file_name "
                       "VARBINARY(255), MODIFY file_path VARCHAR(512) "
                       "CHARACTER SET tis620")
                  .has_value());
  for (std::int64_t id : {3, 4}) insertRow(id, ownerID, "steady.bin", "NULL");
  ASSERT_TRUE(
      db->exec("UPDATE t_firmware SET file_name = X'61FF622E62696E' WHERE id "
               "= 2; UPDATE t_firmware SET file_name = X'61FE622E62696E' "
               "WHERE id = 3; UPDATE t_firmware SET file_path = "
               "CONVERT(X'2F70FF' USING tis620) WHERE id = 4")
          .has_value());

  const childProcess::outcome o = runTool({"--workers", "1"});
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string tail =
      "不是有效的 UTF-8 字符或是替换字符 U+FFFD，请求无法准确指明该文件，"
      "未发送请求";
  EXPECT_EQ(logLinesWith(o.err, "失败 id="),
            (std::vector<std::string>{
                "失败 id=2 下载/计算: file_name 第 2 字节起" + tail,
                "失败 id=3 下载/计算: file_name 第 2 字节起" + tail,
                "失败 id=4 下载/计算: file_path 第 3 字节起" + tail}));
  EXPECT_EQ(logLinesWith(o.err, "汇总"),
            std::vector<std::string>{
                "汇总 dry_run=false 候选=4 已更新=1 失败=3 跳过=0"});
  auto st = platform->stats();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->requests, 2);  // metadata and whole file of row 1
  for (std::int64_t id : {2, 3, 4}) {
    EXPECT_EQ(digestsOf(id), (std::vector<std::string>{
                                 "", "", "", "", "2024-05-06 07:08:09.120"}));
  }
  std::vector<std::string> done = digestsOf(1);
  done.pop_back();
  EXPECT_EQ(done, expectedDigests(files[0].content));
}

// A digest column narrowed while the file downloads, on a server that only
// warns about a value cut short: nothing takes the update back, so the row
// fails and its line says that its digests may be cut short and must be
// cleared. (The table check refuses such a column when the run starts.)
TEST_F(runTest, anUpdateTheServerWarnsAboutFailsItsRowAndSaysToClearIt) {
  auto mode = db->query("SELECT @@GLOBAL.sql_mode");
  ASSERT_TRUE(mode.has_value()) << mode.error().text();
  // Sessions take the global mode when they log in: set before the run.
  struct restoreMode {
    quillsum::testing::mariadbServer* server;
    std::string saved;
    ~restoreMode() {
      EXPECT_TRUE(server->exec(fmt::format("SET GLOBAL sql_mode = '{}'", saved))
                      .has_value());
    }
  } restore{db, (*mode)[0][0].text};
  ASSERT_TRUE(db->exec("SET GLOBAL sql_mode = ''").has_value());
  std::vector<sampleFile> files = {
      file("cut.bin", 2000, 4096, R"([{"endpoint":"whole","delay_ms":1500}])"),
  };
  serve(files);
  std::unique_ptr<childProcess> p = launch({"--workers", "1"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(waitForRequests("cut.bin", 2));
  ASSERT_TRUE(db->exec("ALTER TABLE t_firmware MODIFY file_sha512 CHAR(100)")
                  .has_value());
  const childProcess::outcome o = p->wait(60s);
  expectClean(o);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(logLinesWith(o.err, "失败 id="),
            std::vector<std::string>{
                "失败 id=1 回填: 更新产生 1 "
                "条警告，该记录的摘要可能已被截断，必须清空后重新运行: Data "
                "truncated for column 'file_sha512' at row 1"});
  EXPECT_NE(o.err.find("汇总 dry_run=false 候选=1 已更新=0 失败=1 跳过=0\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(lastLogLine(o.err),
            "停止: 1 条记录失败；排除原因后重新运行即可处理仍缺失哈希的记录");
  // What the line warns of: the digest cut short, which no later run would
  // select again.
  std::vector<std::string> want = expectedDigests(files[0].content);
  want[3].resize(100);
  std::vector<std::string> got = digestsOf(1);
  got.pop_back();
  EXPECT_EQ(got, want);
}

// The signal lands while the one worker's download is held mid-body for a
// minute: the run must give that download up rather than wait it out, and
// start nothing after it. How fast it stops is the benchmarks' figure.
TEST_F(runTest, aSignalStopsTheRunMidDownloadAndWritesNothingHalfway) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    platform.reset();
    ASSERT_TRUE(db->exec("DELETE FROM t_firmware").has_value());
    std::vector<sampleFile> files = {
        file("slow.bin", 1 << 20, 1 << 21,
             R"([{"endpoint":"whole","delay_after":4096,"delay_ms":60000}])"),
        file("queued.bin", 10, 4096),
        file("queued2.bin", 10, 4096),
    };
    serve(files);
    std::unique_ptr<childProcess> p = launch({"--workers", "1"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(waitForRequests("slow.bin", 2));
    std::this_thread::sleep_for(100ms);  // mid-body by now
    p->signal(sig);
    const childProcess::outcome o = p->wait(120s);
    expectClean(o);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lastLogLine(o.err), "停止: context canceled") << o.err;
    EXPECT_NE(o.err.find("汇总 dry_run=false 候选="), std::string::npos);
    EXPECT_NE(o.err.find("失败 id=1 下载/计算: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("完成 id="), std::string::npos) << o.err;
    for (std::int64_t id = 1; id <= 3; ++id) {
      const std::vector<std::string> got = digestsOf(id);
      EXPECT_EQ(got[0] + got[1] + got[2] + got[3], "");
      EXPECT_EQ(got[4], "2024-05-06 07:08:09.120");
    }
    // One request for the held file and none tried again; the queued files
    // were never asked for.
    auto s = platform->stats();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->files["slow.bin"].metadata, 1);
    EXPECT_EQ(s->files["slow.bin"].whole, 1);
    for (const char* name : {"queued.bin", "queued2.bin"}) {
      SCOPED_TRACE(name);
      const auto& pf = s->files[name];
      EXPECT_EQ(pf.metadata + pf.whole + pf.chunk, 0);
    }
  }
}

TEST_F(runTest, aFailedPageReadEndsTheRun) {
  std::vector<sampleFile> files;
  for (int i = 1; i <= 8; ++i) {
    files.push_back(file(fmt::format("f{}.bin", i), 100, 4096,
                         R"([{"endpoint":"whole","delay_ms":700}])"));
  }
  serve(files);
  std::unique_ptr<childProcess> p =
      launch({"--workers", "1", "--batch_size", "1"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->waitForErr("完成 id=1 ", 60s)) << p->errSoFar();
  ASSERT_TRUE(
      db->exec("RENAME TABLE t_firmware TO t_firmware_away").has_value());
  const childProcess::outcome o = p->wait(60s);
  ASSERT_TRUE(
      db->exec("RENAME TABLE t_firmware_away TO t_firmware").has_value());
  expectClean(o);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(lastLogLine(o.err).rfind("停止: 读取待处理记录: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("汇总 dry_run=false "), std::string::npos);
  EXPECT_EQ(digestsOf(8)[0], "");
}

TEST_F(runTest, oneWorkerHandlesRowsInIdOrder) {
  std::vector<sampleFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(file(fmt::format("o{}.bin", i), 10 + i, 4096));
  }
  serve(files, {70, 5, 33, 1, 900, 12, 64, 2});
  const childProcess::outcome o = runTool({"--workers", "1"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::int64_t> order;
  for (const std::string& line : logLinesWith(o.err, "完成 id=")) {
    order.push_back(std::stoll(line.substr(std::string("完成 id=").size())));
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 5, 12, 33, 64, 70, 900}));
}

TEST_F(runTest, noCandidatesIsASuccess) {
  std::vector<sampleFile> none;
  serve(none);
  const childProcess::outcome o = runTool({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.substr(20),
            "汇总 dry_run=false 候选=0 已更新=0 失败=0 跳过=0\n");
}

TEST_F(runTest, aWrongPasswordStopsBeforeAnythingElse) {
  std::vector<sampleFile> none;
  serve(none);
  const childProcess::outcome o = runAs(environmentOf(db->user(), "wrong"), {});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(lastLogLine(o.err).rfind("停止: 连接 MySQL: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("Access denied"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
}

// The rights the operator's guide grants: SELECT on exactly the twelve
// columns the program reads or compares, UPDATE on the four digests and
// modify_time.
// Column rights also decide what the table check sees in the information
// schema, so a run as this account proves that the check needs no more.
constexpr std::string_view leastPrivilegeGrant =
    "GRANT SELECT (id, create_user, storage_zone, bucket_name, file_path, "
    "file_name, file_key, file_md5, file_sha1, file_sha256, file_sha512, "
    "modify_time), UPDATE (file_md5, file_sha1, file_sha256, file_sha512, "
    "modify_time) ON zelkova_db.t_firmware TO 'quillsum_min'@'%'";

TEST_F(runTest, anAccountWithOnlyTheColumnRightsCompletesARun) {
  std::vector<sampleFile> files = {
      file("whole.bin", 5000, 1 << 20),
      file("chunked.bin", 300000, 65536, "[]", false),
  };
  serve(files);
  // A column the account may not see, as production tables have.
  ASSERT_TRUE(db->exec("ALTER TABLE t_firmware ADD COLUMN remark "
                       "VARCHAR(64) NOT NULL DEFAULT 'private'")
                  .has_value());
  std::random_device seed;
  const std::string password = fmt::format("min-{:x}{:x}", seed(), seed());
  ASSERT_TRUE(db->exec("DROP USER IF EXISTS 'quillsum_min'@'%'").has_value());
  ASSERT_TRUE(db->exec(fmt::format("CREATE USER 'quillsum_min'@'%' "
                                   "IDENTIFIED BY '{}'",
                                   password))
                  .has_value());
  ASSERT_TRUE(db->exec(leastPrivilegeGrant).has_value());
  // The account holds these rights and nothing else.
  auto held = db->query(
      "SELECT CONCAT(PRIVILEGE_TYPE, ' ', COLUMN_NAME) FROM "
      "information_schema.COLUMN_PRIVILEGES WHERE GRANTEE = "
      "\"'quillsum_min'@'%'\" ORDER BY 1");
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> rights;
  for (const auto& row : *held) rights.push_back(row[0].text);
  EXPECT_EQ(rights,
            (std::vector<std::string>{
                "SELECT bucket_name", "SELECT create_user", "SELECT file_key",
                "SELECT file_md5", "SELECT file_name", "SELECT file_path",
                "SELECT file_sha1", "SELECT file_sha256", "SELECT file_sha512",
                "SELECT id", "SELECT modify_time", "SELECT storage_zone",
                "UPDATE file_md5", "UPDATE file_sha1", "UPDATE file_sha256",
                "UPDATE file_sha512", "UPDATE modify_time"}));
  auto wider = db->query(
      "SELECT (SELECT COUNT(*) FROM information_schema.TABLE_PRIVILEGES "
      "WHERE GRANTEE = \"'quillsum_min'@'%'\") + (SELECT COUNT(*) FROM "
      "information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = "
      "\"'quillsum_min'@'%'\") + (SELECT COUNT(*) FROM "
      "information_schema.USER_PRIVILEGES WHERE GRANTEE = "
      "\"'quillsum_min'@'%'\" AND PRIVILEGE_TYPE <> 'USAGE')");
  ASSERT_TRUE(wider.has_value());
  EXPECT_EQ((*wider)[0][0].text, "0");

  const std::vector<std::string> env = environmentOf("quillsum_min", password);
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "run");
    std::vector<std::string> extra = {"--workers", "2"};
    if (dryRun) extra.push_back("--dry_run");
    const childProcess::outcome o = runAs(env, extra);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(lastLogLine(o.err),
              fmt::format("汇总 dry_run={} 候选=2 已更新={} 失败=0 跳过=0",
                          dryRun, dryRun ? 0 : 2))
        << o.err;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    std::vector<std::string> got = digestsOf(static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got.back(), "2024-05-06 07:08:09.120");
    got.pop_back();
    EXPECT_EQ(got, expectedDigests(files[i].content));
  }
  ASSERT_TRUE(db->exec("DROP USER 'quillsum_min'@'%'").has_value());
}

}  // namespace
}  // namespace quillsum
