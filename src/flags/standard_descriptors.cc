#include "flags/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillsum {

int openStandardDescriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these are the standard descriptors, as a shell
    // would have left them.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return errno;
    // open() takes the lowest free number, which is fd, since the lower
    // ones are open by now.
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int e = errno;
      ::close(opened);
      if (moved < 0) return e;
    }
  }
  return 0;
}

}  // namespace quillsum
