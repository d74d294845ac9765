#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "testing/child_process.h"

namespace quillsum::testing {

// Test-only: a program started as the leader of a session of its own whose
// controlling terminal is a pseudo-terminal the test holds, as under an ssh
// login, so that the terminal's ^C and hang-up reach it as they would
// there. Its standard input is the terminal; its standard output and error
// are collected. One test thread drives it; the collectors are internal.
class terminalRun {
 public:
  // env replaces the whole environment; nullptr when it cannot start.
  static std::unique_ptr<terminalRun> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::string>& env, const std::string& cwd);
  ~terminalRun();
  terminalRun(const terminalRun&) = delete;
  terminalRun& operator=(const terminalRun&) = delete;

  // Its process ID, which is also its session's and process group's.
  pid_t id() const { return pid; }
  // Types at the terminal ("\x03" is ^C).
  [[nodiscard]] bool type(std::string_view typed) const;
  // Closes the terminal's far end: the session leader gets SIGHUP.
  void hangUp();
  // Waits for the end; kills the program after limit.
  quillsum::testing::childProcess::outcome wait(std::chrono::milliseconds limit)
      EXCLUDES(mu);

 private:
  terminalRun() = default;
  void collect(int fd, std::string* sink) EXCLUDES(mu);

  pid_t pid = -1;
  int master = -1;
  bool reaped = false;
  std::chrono::steady_clock::time_point started;
  mutex mu;
  // The readers append to them.
  std::string out GUARDED_BY(mu), err GUARDED_BY(mu);
  std::jthread outReader, errReader;
};

}  // namespace quillsum::testing
