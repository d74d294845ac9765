#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillsum::database::mysql {

// One entry of what the server lists for a statement (SHOW WARNINGS).
struct diagnostic {
  std::string level;  // "Note", "Warning" or "Error", as the server has it
  std::string message;
};

// What a statement without rows did.
struct changes {
  // The rows it changed; the client's error when it has no count to give.
  result<std::uint64_t> affected;
  // The server's count of what the statement raised, Notes included.
  unsigned int warnings = 0;
  // Only when warnings > 0: the server's list of them, read before anything
  // else runs on the session and clears it. It may hold fewer entries than
  // the count (the server keeps at most max_error_count), or none.
  result<std::vector<diagnostic>> listed;
};

}  // namespace quillsum::database::mysql
