#pragma once

namespace quillsum {

// Opens /dev/null on each of fds 0, 1 and 2 that is closed. Started with
// one closed, the run would otherwise hand that number to the first
// descriptor it opens (the signal listener's, a database or platform
// socket), and log lines would go into it. Call it first in main(), before
// anything opens a descriptor. The reason (an errno) when /dev/null cannot
// be opened; 0 on success.
int openStandardDescriptors() noexcept;

}  // namespace quillsum
