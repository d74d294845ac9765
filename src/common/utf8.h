#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillsum {

// UTF-8 writes a rune below U+0080 as itself, any other as a lead byte that
// marks the length (110xxxxx, 1110xxxx, 11110xxx) and then continuation
// bytes (10xxxxxx) of six bits each, highest first.
namespace utf8 {
constexpr unsigned twoByteLead = 0xC0;
constexpr unsigned threeByteLead = 0xE0;
constexpr unsigned fourByteLead = 0xF0;
constexpr unsigned continuationMark = 0x80;
constexpr unsigned continuationTag = 0xC0;  // the bits that mark 10xxxxxx
constexpr unsigned sixBits = 0x3F;          // a continuation byte's payload
constexpr unsigned twoBytePayload = 0x1F;
constexpr unsigned threeBytePayload = 0x0F;
constexpr unsigned fourBytePayload = 0x07;
}  // namespace utf8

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
    return i < left && (b(i) & utf8::continuationTag) == utf8::continuationMark;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0, 1, false};
    return {static_cast<char32_t>(((c0 & utf8::twoBytePayload) << 6) |
                                  (b(1) & utf8::sixBits)),
            2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 1, false};
    const char32_t r = ((c0 & utf8::threeBytePayload) << 12) |
                       ((b(1) & utf8::sixBits) << 6) | (b(2) & utf8::sixBits);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 1, false};
    return {r, 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 1, false};
    const char32_t r = ((c0 & utf8::fourBytePayload) << 18) |
                       ((b(1) & utf8::sixBits) << 12) |
                       ((b(2) & utf8::sixBits) << 6) | (b(3) & utf8::sixBits);
    if (r < 0x10000 || r > 0x10FFFF) return {0, 1, false};
    return {r, 4, true};
  }
  return {0, 1, false};
}

}  // namespace quillsum
