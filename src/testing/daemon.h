#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillsum::testing {

// The pieces every helper server a test starts is made of: a port, a
// scratch folder, a child process that cannot outlive the test, and a way
// to end it. A child belongs to the thread that started it.

// A loopback TCP port nobody listened on a moment ago. Another process may
// take it before the caller binds it, so callers retry on a clash.
result<int> freePort();

// A fresh, empty folder /tmp/<prefix>-XXXXXX.
result<std::string> makeScratchDir(std::string_view prefix);
// Removes dir and everything in it; an empty name does nothing.
void removeScratchDir(const std::string& dir);

// The whole file, or "" when it cannot be read.
std::string readText(const std::string& path);

// Starts args[0] (looked up on PATH when it has no slash) with standard
// input from /dev/null and standard output and error appended to logPath;
// returns once the program is running, or fails when it could not be
// started. The child is killed when the thread that started it ends, so a
// crashed test leaves nothing running.
result<pid_t> spawnDaemon(const std::vector<std::string>& args,
                          const std::string& logPath);

// Runs args like spawnDaemon to their end; the exit status, or 128 + the
// signal number.
result<int> runToEnd(const std::vector<std::string>& args,
                     const std::string& logPath);

enum class startState { ready, exited, timedOut };

// Calls ready() every `every` until it holds, the child ends (child becomes
// -1) or limit has passed.
startState awaitStart(pid_t& child, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every,
                      const std::function<bool()>& ready);

// Waits up to limit for child to end; true when it has.
bool reap(pid_t child, std::chrono::milliseconds limit);

// SIGTERM, and SIGKILL if the child has not ended within grace. True when
// it ended of itself within grace. child becomes -1; a child of -1 is
// left alone.
bool stopDaemon(pid_t& child, std::chrono::milliseconds grace);
// SIGKILL, as a crash would; waits until it has gone. child becomes -1.
void killDaemon(pid_t& child);

}  // namespace quillsum::testing
