#include "database/mysql/library_scope.h"

#include <mysql.h>

namespace quillsum::database::mysql {

// A failed initialisation shows up again, with the client's reason, as soon
// as the first connection is made, so there is nothing to report here.
libraryScope::libraryScope() { (void)mysql_library_init(0, nullptr, nullptr); }

libraryScope::~libraryScope() { mysql_library_end(); }

threadScope::~threadScope() { mysql_thread_end(); }

}  // namespace quillsum::database::mysql
