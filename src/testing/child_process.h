#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace quillsum::testing {

// A program started with its own environment and working directory, its
// standard output and standard error collected while it runs. One test
// thread drives it; the collectors are internal.
class childProcess {
 public:
  struct outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{};
    bool timedOut = false;
  };

  // env holds "NAME=value" entries and replaces the whole environment.
  static std::unique_ptr<childProcess> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::string>& env, const std::string& cwd);
  ~childProcess();

  pid_t id() const { return pid; }
  void signal(int sig) const;
  // True once the collected standard error contains needle.
  bool waitForErr(std::string_view needle, std::chrono::milliseconds limit)
      EXCLUDES(mu);
  std::string errSoFar() EXCLUDES(mu);
  // Waits for the end; kills the program after limit.
  outcome wait(std::chrono::milliseconds limit) EXCLUDES(mu);

  // Runs a program to its end.
  static outcome run(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const std::string& cwd, std::chrono::milliseconds limit);

 private:
  childProcess() = default;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  mutex mu;  // grew is signalled when out or err has grown
  std::condition_variable_any grew;
  // The readers append to them.
  std::string out GUARDED_BY(mu), err GUARDED_BY(mu);
  std::jthread outReader, errReader;
  bool reaped = false;
  int status = -1;
};

}  // namespace quillsum::testing
