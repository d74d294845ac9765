#pragma once

#include <string_view>

namespace quillsum {

// Writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error as one
// write, under a process-wide lock, so lines from threads never mix. Text
// from outside (server messages, reply codes) reaches the log through here,
// so the text's control characters (C0, DEL, C1) and invalid UTF-8 bytes
// are written as Go's %q escapes them ("\n", "\x1b", "\u0085", "\xff"):
// a line is always one line and always valid UTF-8. Everything else,
// backslashes and quotes included, is written as it is. Never throws: short
// of memory it writes the line in pieces, still under the lock. Safe for
// concurrent use.
void logLine(std::string_view text) noexcept;

// Reads the local time zone (TZ, or /etc/localtime) now. glibc reads it at
// the first local-time conversion, and when memory runs short then (say
// under ulimit -v, once the workers hold their stacks and buffers) it keeps
// UTC for the rest of the process; once read, it never reads it again while
// TZ stays the same. Call it at start, before threads. False when even this
// read ran short of memory: the log then shows UTC.
bool loadTimeZone() noexcept;

// The same line to another descriptor (standard output, say), under the
// same lock.
void logLineTo(int fd, std::string_view text) noexcept;

}  // namespace quillsum
