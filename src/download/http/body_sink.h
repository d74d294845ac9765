#pragma once

#include <functional>
#include <span>

#include "common/error.h"

namespace quillsum::download {

// Takes body bytes as a copy hands them on; a failure ends the copy and the
// transfer.
using bodySink = std::function<result<void>(std::span<const char>)>;

}  // namespace quillsum::download
