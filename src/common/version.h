#pragma once

#include <string_view>

namespace quillsum {

// The project's version, the same for the tool and the supervisor of one
// build: the start event's and the hello's, the metrics' build_info.
std::string_view programVersion();

}  // namespace quillsum
