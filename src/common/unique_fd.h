#pragma once

#include <unistd.h>

namespace quillsum {

// The one owner of a file descriptor we opened ourselves (a file, a pipe,
// a socket, an eventfd or a signalfd): closed once, when the owner goes or
// is reset. Move-only.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int owned) : fd(owned) {}
  uniqueFd(uniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  // -1 when nothing is owned.
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

}  // namespace quillsum
