#pragma once

#include <cstdio>
#include <string>

namespace quillsum::testing {

// Points standard error at a scratch file while it lives, so that what
// logLine writes can be read back. One thread at a time.
class stderrCapture {
 public:
  stderrCapture();
  ~stderrCapture();
  stderrCapture(const stderrCapture&) = delete;
  stderrCapture& operator=(const stderrCapture&) = delete;

  // Ends the capture and returns everything written.
  std::string text();

 private:
  void restore();
  int saved = -1;
  std::FILE* file = nullptr;
};

}  // namespace quillsum::testing
