/*
 * Checks the scratch folders, ports and child processes of daemon.h against real programs such as
 * sh and sleep. Each test gets a folder of its own from the fixture, and the children's output
 * goes to a log in it, which some tests read back to compare or to learn that a child is up. Where
 * a child's end matters, a copy of its pid is kept, since the helpers set the caller's to -1.
 */
#include "testing/daemon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quillsum::testing {
namespace {

using namespace std::chrono_literals;

// A scratch folder per test, for the logs the children write.
class daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    result<std::string> made = makeScratchDir("quillsum-daemon-test");
    // A fatal failure here skips the test body but not TearDown, which then passes
    // removeScratchDir an empty name.
    ASSERT_TRUE(made.has_value()) << made.error().text();
    dir = *made;
  }
  void TearDown() override { removeScratchDir(dir); }

  std::string log() const { return dir + "/out.log"; }

  std::string dir;
};

// Signal 0 delivers nothing and just checks that the pid exists. A child that has ended but was
// not reaped still counts as alive, so false here also shows that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(daemon, scratchDirsAreFreshAndRemovedWithTheirContents) {
  result<std::string> other = makeScratchDir("quillsum-daemon-test");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_NE(*other, dir);
  EXPECT_TRUE(other->starts_with("/tmp/quillsum-daemon-test-")) << *other;
  EXPECT_TRUE(std::filesystem::is_empty(*other));
  std::filesystem::create_directory(*other + "/sub");
  std::ofstream(*other + "/sub/file") << "x";
  removeScratchDir(*other);
  EXPECT_FALSE(std::filesystem::exists(*other));
}

TEST_F(daemon, freePortCanBeBound) {
  result<int> port = freePort();
  ASSERT_TRUE(port.has_value()) << port.error().text();
  ASSERT_GT(*port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(*port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(daemon, runToEndGivesTheStatusAndAppendsBothStreamsToTheLog) {
  struct testCase {
    std::string script;
    int want;
  };
  // cat ends at once only when standard input is /dev/null, not the
  // test runner's terminal or pipe.
  const testCase cases[] = {
      {"echo out; echo err >&2; cat", 0},
      {"echo out; echo err >&2; exit 3", 3},
      {"echo out; echo err >&2; kill -9 $$", 128 + SIGKILL},
  };
  std::string want;
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.script);
    result<int> status = runToEnd({"sh", "-c", tc.script}, log());
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, tc.want);
    // The log is appended to across the cases, so the text expected grows by one pair of lines per
    // run: after the second it is out, err, out, err.
    want += "out\nerr\n";
    EXPECT_EQ(readText(log()), want);
  }
}

TEST_F(daemon, aProgramThatCannotStartIsAnError) {
  struct testCase {
    std::vector<std::string> args;
    std::string logPath;
    std::string want;
  };
  // The first case fails on the program, the second on the log, as sh itself exists; both errors
  // carry args[0] and the system's reason.
  const testCase cases[] = {
      {{dir + "/no-such-program"},
       log(),
       "start " + dir + "/no-such-program: No such file or directory"},
      {{"sh", "-c", "exit 0"},
       dir + "/no-such-dir/out.log",
       "start sh: No such file or directory"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.want);
    result<pid_t> pid = spawnDaemon(tc.args, tc.logPath);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().text(), tc.want);
  }
}

TEST_F(daemon, awaitStartTellsReadyExitedAndTimedOutApart) {
  result<pid_t> sleeper = spawnDaemon({"sleep", "60"}, log());
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().text();
  pid_t child = *sleeper;
  int calls = 0;
  // ready() fails twice and holds on the third call, so two pauses of 1ms pass and the count is 3.
  EXPECT_EQ(awaitStart(child, 10s, 1ms, [&] { return ++calls == 3; }),
            startState::ready);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(awaitStart(child, 50ms, 5ms, [] { return false; }),
            startState::timedOut);
  // A time-out leaves the child running and its pid in place for the caller to end.
  EXPECT_EQ(child, *sleeper);
  killDaemon(child);
  EXPECT_EQ(child, -1);
  EXPECT_FALSE(alive(*sleeper));

  result<pid_t> quitter = spawnDaemon({"sh", "-c", "exit 0"}, log());
  ASSERT_TRUE(quitter.has_value()) << quitter.error().text();
  child = *quitter;
  EXPECT_EQ(awaitStart(child, 10s, 5ms, [] { return false; }),
            startState::exited);
  EXPECT_EQ(child, -1);
}

TEST_F(daemon, stopEndsAChildThatIgnoresSIGTERM) {
  struct testCase {
    std::string script;
    bool endsWithinGrace;
  };
  // An ignored signal stays ignored across exec. The children would outlast
  // any test run, so only stopDaemon can have ended them.
  const testCase cases[] = {
      {"echo up; exec sleep 86400", true},
      {"trap '' TERM; echo up; exec sleep 86400", false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.script);
    result<pid_t> pid = spawnDaemon({"sh", "-c", tc.script}, log());
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    pid_t child = *pid;
    // Once it has spoken, the trap is in place.
    ASSERT_EQ(
        awaitStart(child, 10s, 1ms, [&] { return !readText(log()).empty(); }),
        startState::ready);
    // The next case waits for a log with text in it, so this case's line must go first, or that
    // wait would end before its trap is set.
    std::error_code ec;
    std::filesystem::remove(log(), ec);
    EXPECT_EQ(stopDaemon(child, 1s), tc.endsWithinGrace);
    EXPECT_EQ(child, -1);
    EXPECT_FALSE(alive(*pid));
  }
}

TEST_F(daemon, aChildDiesWithTheThreadThatStartedIt) {
  result<pid_t> pid = std::unexpected(error::make("not started"));
  // The thread ends the moment the child is started.
  std::thread([&] { pid = spawnDaemon({"sleep", "60"}, log()); }).join();
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  // The sleep would last 60s, so an end within 20s comes from the death of the starting thread.
  EXPECT_TRUE(reap(*pid, 20s));
  pid_t child = *pid;
  killDaemon(child);  // clean-up should the test fail
}

}  // namespace
}  // namespace quillsum::testing
