#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "common/escape.h"
#include "common/mutex.h"

namespace quillsum {

namespace {
// Held while a line is written to standard error, so that lines from
// different threads never mix; it guards no field.
mutex logMutex;

void writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stderr is gone; there is nowhere left to report it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "YYYY/MM/DD HH:MM:SS ", local time.
std::string_view stamp(char (&buf)[32]) noexcept {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  return {buf, ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local)};
}

}  // namespace

bool loadTimeZone() noexcept {
  errno = 0;
  ::tzset();
  // The first conversion also keeps the zone's abbreviations, which later
  // ones find again instead of allocating them.
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  // glibc reports nothing, but every allocation that fails sets ENOMEM.
  return errno != ENOMEM;
}

void logLine(std::string_view text) noexcept { logLineTo(STDERR_FILENO, text); }

void logLineTo(int fd, std::string_view text) noexcept {
  char buf[32];
  // Locking a std::mutex fails only on a broken program; the line is lost
  // rather than the process.
  try {
    mutexLock lock(logMutex);
    const std::string_view head = stamp(buf);
    try {
      std::string line;
      line.reserve(head.size() + text.size() + 1);
      line.append(head);
      escapeControls(text, [&](std::string_view piece) { line.append(piece); });
      line.push_back('\n');
      writeAll(fd, line);
    } catch (const std::bad_alloc&) {
      writeAll(fd, head);
      escapeControls(text,
                     [fd](std::string_view piece) { writeAll(fd, piece); });
      writeAll(fd, "\n");
    }
  } catch (...) {
  }
}

}  // namespace quillsum
