#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quillsum {

// For tests: points standard error at a scratch file while it lives, so that
// what logLine writes can be read back. One thread at a time.
class stderrCapture {
 public:
  stderrCapture() {
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    file = std::tmpfile();
    ::dup2(::fileno(file), STDERR_FILENO);
  }
  ~stderrCapture() {
    restore();
    std::fclose(file);
  }
  stderrCapture(const stderrCapture&) = delete;
  stderrCapture& operator=(const stderrCapture&) = delete;

  // Ends the capture and returns everything written.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved < 0) return;
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
  int saved = -1;
  std::FILE* file = nullptr;
};

}  // namespace quillsum
