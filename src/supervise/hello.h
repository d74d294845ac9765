#pragma once

#include <string>

#include "common/pacer.h"
#include "supervise/options.h"

namespace quillsum::supervise {

// The hello the tool reads before it connects to anything (common/channel.h):
// our version, and each setting the tool must know that early, one member
// per setting. The whole line, newline included.
// pace: the settings a paced run starts with; nullptr when it is not paced.
std::string helloLine(const options& opts, const paceSettings* pace = nullptr);

}  // namespace quillsum::supervise
