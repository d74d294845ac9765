/*
 * Answers with a view made from QUILLSUM_VERSION, copying no text.
 */
#include "common/version.h"

namespace quillsum {

std::string_view programVersion() { return QUILLSUM_VERSION; }

}  // namespace quillsum
