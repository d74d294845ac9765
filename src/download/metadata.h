#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillsum::download {

// The platform's answer about one file.
struct metadataReply {
  std::string code;  // raw, as written; empty when absent, "null" when null
  std::optional<std::int64_t> fileSize;  // absent and null are not 0
  std::int64_t chunkSize = 0;            // absent or null: 0
  std::string fileKey;                   // absent or null: empty
};

// Decodes the one JSON value at the start of bytes; what follows it is
// ignored. nullopt: the value is not complete and more bytes may come
// (never when atEOF). Members of the wrong kind, fractions, exponents and
// integers beyond 64 bits are failures.
result<std::optional<metadataReply>> decodeMetadata(std::string_view bytes,
                                                    bool atEOF);

}  // namespace quillsum::download
