#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace quillsum {

namespace {
std::mutex logMutex;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // stderr is gone; there is nowhere left to report it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void logLine(std::string_view text) {
  std::string line;
  line.reserve(20 + text.size() + 1);
  std::lock_guard lock(logMutex);
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(stamp, n).append(text).push_back('\n');
  writeAll(STDERR_FILENO, line);
}

}  // namespace quillsum
