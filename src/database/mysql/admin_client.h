#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/firmware.h"

namespace quillsum::database::mysql {

// For the test helpers' throwaway server only, never the program: a plain
// blocking client that logs in over TCP, several statements to a call,
// (or the server's socket) apart from the pool and sessions under test. Each
// call opens its own session and closes it.

struct adminLogin {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  // Given: over this Unix socket instead of TCP, for a server that takes
  // TCP logins only with TLS.
  std::string socket;
};

// The client library's process-wide set-up, for a test binary's first use
// of it, before any other thread uses the library.
void prepareClientLibrary();

// Logs in and out again: whether the server takes logins yet.
[[nodiscard]] result<void> adminPing(const adminLogin& login);

// Runs every statement of sql.
[[nodiscard]] result<void> adminExec(const adminLogin& login,
                                     std::string_view sql);

// Runs every statement of sql; the rows of the last one that has any, each
// cell the server's text (absent for NULL).
result<std::vector<std::vector<nullText>>> adminQuery(const adminLogin& login,
                                                      std::string_view sql);

}  // namespace quillsum::database::mysql
