#pragma once

#include <string_view>

#include "common/hashes.h"

namespace quillsum::testing {

// The four digests and the size of bytes, computed with the crypto
// library's one-shot calls: independently of the streaming code under
// test, so that a fault there cannot hide in the expected value too.
hashes digestOf(std::string_view bytes);

}  // namespace quillsum::testing
