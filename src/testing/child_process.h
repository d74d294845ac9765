#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace quillsum::testing {

// The one way the tests start a program: every helper that runs one (the
// program under test, a throwaway server, promtool) goes through
// childProcess, so that the rules of a forked child in a threaded test
// binary live in one place. What differs between them is said here.
struct launchOptions {
  // args[0] is the program: a path, or with searchPath a name looked up on
  // PATH when it has no slash.
  std::vector<std::string> args;
  bool searchPath = false;
  // "NAME=value" entries replacing the whole environment; without them the
  // program inherits the test's.
  std::optional<std::vector<std::string>> env;
  // Its working directory; "" keeps the test's.
  std::string cwd;
  // Its standard input, opened read-only (unused on a terminal).
  std::string stdinPath = "/dev/null";
  enum class output {
    collect,   // standard output and error collected while it runs
    appendTo,  // both appended to logPath
    inherit,   // both are the test's own
  };
  output streams = output::collect;
  std::string logPath;
  // The leader of a session of its own whose controlling terminal is a
  // pseudo-terminal the test holds, as under an ssh login, so that the
  // terminal's ^C and hang-up reach it as they would there. Its standard
  // input is the terminal.
  bool onTerminal = false;
  // Killed when the thread that started it ends, so that a crashed test
  // leaves no server running.
  bool diesWithThread = false;
};

// A program started by a test, with default signal handling whatever the
// test has blocked or ignored. One test thread drives it; the collectors
// are internal. Destroyed before it was waited for, it is killed.
class childProcess {
 public:
  struct outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{};
    bool timedOut = false;
  };

  // Returns once the program is running; fails when it could not be
  // started ("start <args[0]>: <reason>").
  static result<std::unique_ptr<childProcess>> launch(
      const launchOptions& options);
  // Runs a program to its end.
  static outcome run(const launchOptions& options,
                     std::chrono::milliseconds limit);

  // The program under test: env replaces the whole environment, output
  // collected; nullptr when it cannot start.
  static std::unique_ptr<childProcess> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::string>& env, const std::string& cwd);
  static outcome run(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const std::string& cwd, std::chrono::milliseconds limit);

  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  // On a terminal, also its session's and process group's ID.
  pid_t id() const { return pid; }
  void signal(int sig) const;
  // True once the collected standard error contains needle.
  bool waitForErr(std::string_view needle, std::chrono::milliseconds limit)
      EXCLUDES(mu);
  std::string errSoFar() EXCLUDES(mu);
  // Waits for the end; kills the program after limit.
  outcome wait(std::chrono::milliseconds limit) EXCLUDES(mu);

  // On a terminal: types at it ("\x03" is ^C).
  [[nodiscard]] bool type(std::string_view typed) const;
  // On a terminal: closes its far end, so the session leader gets SIGHUP.
  void hangUp();

  // Hands the program over to the caller, who reaps or kills it; for a
  // program whose output is not collected.
  pid_t release();

 private:
  childProcess() = default;
  void collect(int fd, std::string* sink) EXCLUDES(mu);

  pid_t pid = -1;
  int terminal = -1;  // the pseudo-terminal's far end, held by the test
  bool reaped = false;
  int status = -1;
  std::chrono::steady_clock::time_point started;
  mutex mu;  // grew is signalled when out or err has grown
  std::condition_variable_any grew;
  // The readers append to them.
  std::string out GUARDED_BY(mu), err GUARDED_BY(mu);
  std::jthread outReader, errReader;
};

// For reapWithin: no limit.
inline constexpr std::chrono::milliseconds untilItEnds =
    std::chrono::milliseconds::max();

// Reaps child, a program this process started, once it ends within limit:
// its exit status, or 128 + the signal number, or -1 when it had been
// reaped already; nothing while it still runs. A limit of 0 only looks.
std::optional<int> reapWithin(pid_t child, std::chrono::milliseconds limit);

}  // namespace quillsum::testing
