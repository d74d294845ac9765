/*
 * Gives tests free ports, scratch folders and child processes to run helper servers in. A child
 * goes from spawnDaemon to the caller as a bare pid, which awaitStart polls and stopDaemon or
 * killDaemon ends. These three take the pid by reference and set it to -1 when the child is
 * finished with, so that a stale number is not signalled later.
 */
#include "testing/daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "testing/child_process.h"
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
  // mkdtemp rewrites the X's in place, so the string must be writable and afterwards holds the
  // folder's real name.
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
  launchOptions o;
  o.args = args;
  o.searchPath = true;
  o.streams = launchOptions::output::appendTo;
  o.logPath = logPath;
  o.diesWithThread = true;
  result<std::unique_ptr<childProcess>> c = childProcess::launch(o);
  if (!c) return std::unexpected(c.error());
  // Without release, the childProcess destroyed on return would kill the program it has just
  // started.
  return (*c)->release();
}

result<int> runToEnd(const std::vector<std::string>& args,
                     const std::string& logPath) {
  result<pid_t> pid = spawnDaemon(args, logPath);
  if (!pid) return std::unexpected(pid.error());
  // With no limit reapWithin returns a status and not an empty optional, so the dereference holds.
  return *reapWithin(*pid, untilItEnds);
}

startState awaitStart(pid_t& child, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every,
                      const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the child and the clock are looked at, so ready() runs at least once even with
    // a limit of 0.
    if (ready()) return startState::ready;
    if (reapWithin(child, 0ms)) {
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
  return reapWithin(child, limit).has_value();
}

bool stopDaemon(pid_t& child, std::chrono::milliseconds grace) {
  // kill reads 0 as the caller's process group and -1 as every process it may signal, so neither
  // may get through.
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
