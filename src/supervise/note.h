#pragma once

#include <string.h>

#include <string>
#include <string_view>

#include "common/log.h"

namespace quillsum::supervise {

// Every line of ours carries this mark, so that nobody mistakes it for one
// of the tool's.
inline void note(std::string_view text) {
  logLine(std::string("监督: ") + std::string(text));
}

// The system's text for errnum, for our lines and errors.
inline std::string systemText(int errnum) {
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);
}

}  // namespace quillsum::supervise
