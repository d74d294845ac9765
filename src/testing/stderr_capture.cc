/*
 * Swaps descriptor 2 for a temporary file and puts it back at the first of text() and destruction,
 * so writes that bypass stdio are caught too.
 */
#include "testing/stderr_capture.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quillsum::testing {

stderrCapture::stderrCapture() {
  // Text buffered earlier belongs to the old descriptor.
  std::fflush(stderr);
  saved = ::dup(STDERR_FILENO);
  file = std::tmpfile();
  ::dup2(::fileno(file), STDERR_FILENO);
}

stderrCapture::~stderrCapture() {
  restore();
  std::fclose(file);
}

std::string stderrCapture::text() {
  restore();
  std::string out;
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  return out;
}

void stderrCapture::restore() {
  // After text(), the destructor's call ends here.
  if (saved < 0) return;
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  saved = -1;
}

}  // namespace quillsum::testing
