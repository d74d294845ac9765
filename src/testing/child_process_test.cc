#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/daemon.h"

namespace quillsum::testing {
namespace {

using namespace std::chrono_literals;

// Whatever the test has blocked or ignored, every way of starting a program
// gives it default handling: a helper server that inherited an ignored
// SIGTERM would outlast stopDaemon's request, a program on a terminal with
// SIGINT blocked would never see the terminal's ^C.
TEST(launcher, everyProgramStartsWithDefaultSignalHandling) {
  result<std::string> dir = makeScratchDir("quillsum-launcher-test");
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  sigset_t blocked, mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);

  // grep reads its own process's status.
  const std::vector<std::string> report = {"/bin/grep", "-E", "^Sig(Blk|Ign)",
                                           "/proc/self/status"};
  const std::string want =
      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  struct testCase {
    std::string name;
    bool onTerminal;
  };
  for (const testCase& tc : {testCase{"output collected", false},
                             testCase{"on a terminal", true}}) {
    SCOPED_TRACE(tc.name);
    launchOptions o;
    o.args = report;
    o.onTerminal = tc.onTerminal;
    const childProcess::outcome done = childProcess::run(o, 30s);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, want);
  }
  {
    SCOPED_TRACE("a helper server");
    const std::string log = *dir + "/grep.log";
    result<int> status = runToEnd(report, log);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readText(log), want);
  }

  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGUSR1, &before, nullptr);
  removeScratchDir(*dir);
}

}  // namespace
}  // namespace quillsum::testing
