#pragma once

#include <string>

#include "supervise/options.h"

namespace quillsum::supervise {

// The hello the tool reads before it connects to anything (common/channel.h):
// our version, and each setting the tool must know that early, one member
// per setting. The whole line, newline included.
std::string helloLine(const options& opts);

}  // namespace quillsum::supervise
