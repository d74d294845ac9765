#pragma once

#include <string_view>

namespace quillsum {

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error as one
// write, under a process-wide lock, so lines from threads never mix.
// Safe for concurrent use.
void logLine(std::string_view text);

}  // namespace quillsum
