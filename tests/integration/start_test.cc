// Whole runs of the built quillsum binary started the way a careless host
// starts it: with standard descriptors closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/format.h"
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

class startTest : public oneFileTest {
 protected:
  startTest()
      : oneFileTest("quillsum-start", {.owner = ownerID,
                                       .accessKey = "start-access",
                                       .secretKey = "start-secret"}) {}

  // Starts the program through the shell, which first runs `prelude` (it
  // closes descriptors) and then execs the program in its place.
  std::unique_ptr<childProcess> startThroughShell(
      std::string_view prelude, const std::vector<std::string>& extra,
      const std::vector<std::string>& env) const {
    std::vector<std::string> args = {
        "-c", fmt::format("{} exec \"$@\"", prelude), "sh", QUILLSUM_BINARY};
    for (std::string& a : quillsum::testing::runArguments(
             platform->url(), db->address(), keys, extra)) {
      args.push_back(std::move(a));
    }
    return childProcess::start("/bin/sh", args, env, workDir);
  }

  static childProcess::outcome finish(childProcess& p) {
    childProcess::outcome o = p.wait(120s);
    if (::getenv("QUILLSUM_E2E_SHOW_LOG"))
      fmt::print(stderr, "{}----\n", o.err);
    EXPECT_FALSE(o.timedOut) << o.err;
    return o;
  }

  std::vector<std::string> environment() const {
    return quillsum::testing::runEnvironment(db->user(), db->password(), keys);
  }
};

std::int64_t globalStatus(const quillsum::testing::mariadbServer& db,
                          std::string_view name) {
  auto rows = db.query(fmt::format("SHOW GLOBAL STATUS LIKE '{}'", name));
  if (!rows || rows->size() != 1) return -1;
  return std::stoll(rows->front()[1].text);
}

// What descriptor fd of process pid is open on: "/dev/null",
// "pipe:[…]", "anon_inode:[eventfd]", "socket:[…]"; empty when closed.
std::string openOn(pid_t pid, int fd) {
  char target[256];
  const std::string link = fmt::format("/proc/{}/fd/{}", pid, fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

// A run started with some of fds 0, 1 and 2 closed would hand them to the
// first descriptors it opens (the signal listener's, then the database's
// and the platform's sockets), and its log lines would go into them. It
// opens /dev/null in their place before anything else: the descriptors are
// /dev/null while it works, the run completes, and neither the server nor
// the stand-in gets a byte it did not ask for.
TEST_F(startTest, runsWithStandardDescriptorsClosed) {
  struct testCase {
    std::string_view name, prelude;
    std::vector<int> closed;
  };
  const testCase cases[] = {
      {"stdin closed", "exec <&-;", {0}},
      {"stderr closed", "exec 2>&-;", {2}},
      {"stdout and stderr closed", "exec >&- 2>&-;", {1, 2}},
      {"all three closed", "exec <&- >&- 2>&-;", {0, 1, 2}},
  };
  // The whole-file reply waits, so that the descriptors can be looked at
  // while the run has its sockets open.
  serveOne(R"([{"endpoint":"whole","delay_ms":1000}])");
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db->exec("UPDATE t_firmware SET file_md5 = NULL, file_sha1 = "
                         "NULL, file_sha256 = NULL, file_sha512 = NULL")
                    .has_value());
    ASSERT_TRUE(platform->reset().has_value());
    const std::int64_t abortedClients = globalStatus(*db, "Aborted_clients");
    const std::int64_t abortedConnects = globalStatus(*db, "Aborted_connects");

    std::unique_ptr<childProcess> p =
        startThroughShell(tc.prelude, {"--workers", "2"}, environment());
    ASSERT_NE(p, nullptr);
    bool midRun = false;
    for (int i = 0; i < 1000 && !midRun; ++i) {
      auto st = platform->stats();
      midRun = st && st->requests >= 2;
      if (!midRun) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(midRun);
    for (const int fd : tc.closed) {
      EXPECT_EQ(openOn(p->id(), fd), "/dev/null") << "fd " << fd;
    }
    const childProcess::outcome o = finish(*p);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    const bool stderrClosed = tc.closed.back() == 2;
    if (stderrClosed) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(lastLogLine(o.err),
                "汇总 dry_run=false 候选=1 已更新=1 失败=0 跳过=0");
    }
    auto rows = db->query(
        "SELECT COUNT(*) FROM t_firmware WHERE file_sha512 IS NOT NULL");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->front()[0].text, "1");
    EXPECT_EQ(globalStatus(*db, "Aborted_clients"), abortedClients);
    EXPECT_EQ(globalStatus(*db, "Aborted_connects"), abortedConnects);
    auto st = platform->stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->requests, 2);
    for (const auto& r : st->log) {
      EXPECT_EQ(r.status, 200) << r.endpoint << " " << r.body;
    }
  }
}

}  // namespace
}  // namespace quillsum
