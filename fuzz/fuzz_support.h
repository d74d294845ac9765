#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

// Helpers for the libFuzzer targets. A target checks properties of the code
// it calls, not only that it survives: a property that fails aborts, and
// libFuzzer keeps the input as a crash.
namespace quillsum::fuzz {

inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %.*s\n",
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `most` parts (the last one keeps
// its NULs): a command line, or headers and a body.
inline std::vector<std::string> splitAtNUL(std::string_view in,
                                           std::size_t most = SIZE_MAX) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < most) {
    const std::size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.emplace_back(in);
  return parts;
}

inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const decodedRune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

}  // namespace quillsum::fuzz
