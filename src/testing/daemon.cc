#include "testing/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "testing/loopback.h"

namespace quillsum::testing {

namespace {

using namespace std::chrono_literals;

error systemError(std::string_view what) {
  return error::make(fmt::format("{}: {}", what, std::strerror(errno)));
}

// How long a killed child may take to be reaped before we stop waiting;
// SIGKILL cannot be refused, so this only guards against a hung kernel.
constexpr std::chrono::milliseconds killWait = 30s;

}  // namespace

result<int> freePort() {
  // Closed at once: the port is free again, and stays so for a moment.
  const loopbackListener probe = listenOnLoopback(1);
  if (!probe.fd) return std::unexpected(systemError("bind"));
  return probe.port;
}

result<std::string> makeScratchDir(std::string_view prefix) {
  std::string pattern = fmt::format("/tmp/{}-XXXXXX", prefix);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(systemError("mkdtemp"));
  }
  return pattern;
}

void removeScratchDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

result<pid_t> spawnDaemon(const std::vector<std::string>& args,
                          const std::string& logPath) {
  if (args.empty()) return fail("spawn: no program");
  // Built before fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  // The child reports a failed set-up or exec here; a successful exec
  // closes it. Waiting for that keeps this thread alive until the
  // parent-death signal is armed: armed after the thread has ended, it
  // would never fire.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe"));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error e = systemError("fork");
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The whole parent process may have ended before the line above.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out =
        ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0 && out >= 0 && ::dup2(in, STDIN_FILENO) >= 0 &&
        ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0) {
      ::execvp(argv[0], argv.data());
    }
    const int cause = errno;
    (void)!::write(report[1], &cause, sizeof cause);
    ::_exit(127);
  }
  ::close(report[1]);
  int cause = 0;
  ssize_t n;
  while ((n = ::read(report[0], &cause, sizeof cause)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof cause)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("start {}: {}", args[0], std::strerror(cause)));
  }
  return pid;
}

result<int> runToEnd(const std::vector<std::string>& args,
                     const std::string& logPath) {
  result<pid_t> pid = spawnDaemon(args, logPath);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(systemError("waitpid"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

startState awaitStart(pid_t& child, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every,
                      const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return startState::ready;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return startState::exited;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return startState::timedOut;
    }
    std::this_thread::sleep_for(every);
  }
}

bool reap(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool stopDaemon(pid_t& child, std::chrono::milliseconds grace) {
  if (child <= 0) return true;
  ::kill(child, SIGTERM);
  const bool ended = reap(child, grace);
  if (!ended) {
    ::kill(child, SIGKILL);
    reap(child, killWait);
  }
  child = -1;
  return ended;
}

void killDaemon(pid_t& child) {
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  reap(child, killWait);
  child = -1;
}

}  // namespace quillsum::testing
