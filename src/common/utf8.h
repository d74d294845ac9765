#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillsum {

struct decodedRune {
  char32_t rune;      // meaningful only when valid
  std::size_t width;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence at s[pos] (pos < s.size()). Overlong forms,
// surrogates and values past U+10FFFF are invalid, one byte at a time.
inline decodedRune decodeRune(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[pos + i]);
  };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const auto cont = [&](std::size_t i) {
    return i < left && (b(i) & 0xC0) == 0x80;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0, 1, false};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2,
            true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 1, false};
    const char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) |
                       (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 1, false};
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 1, false};
    const char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                       ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {0, 1, false};
    return {r, 4, true};
  }
  return {0, 1, false};
}

}  // namespace quillsum
