#pragma once

#include "common/failure.h"

namespace quillsum::database::mysql {

// The database's half of the failure kinds (common/failure.h; the
// platform's are in download/failure_kinds.h): every error the client
// library or the server reports is database, with its error number, and
// none is systemic. A lock wait or a deadlock is this row's contention with
// another writer; a server that is gone (2002, 2006, 2013) stops the run by
// itself, since the next page's read fails and ends it, so the breaker has
// nothing to add.
inline failureInfo databaseFailure(unsigned int code) {
  return {.kind = failureKind::database,
          .systemic = false,
          .libraryCode = static_cast<int>(code)};
}

}  // namespace quillsum::database::mysql
