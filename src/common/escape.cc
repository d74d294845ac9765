/*
 * Writes runes and bytes as backslash escapes. Named escapes are views of string literals; the
 * numeric ones are views into the caller's buffer and hold only until it is reused.
 */
#include "common/escape.h"

#include <cstdint>

#include "common/hex.h"

namespace quillsum {

namespace {

std::string_view hexEscape(escapeBuffer& buf, char kind, std::uint32_t v,
                           int digits) {
  std::size_t n = 0;
  buf.text[n++] = '\\';
  buf.text[n++] = kind;
  // Highest digit first: four digits use shifts 12, 8, 4 and 0, and hexDigit masks off the higher
  // bits, so 0x85 gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    buf.text[n++] = hexDigit(v >> shift);
  }
  return {buf.text, n};
}

}  // namespace

std::string_view runeEscape(char32_t r, escapeBuffer& buf) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) return hexEscape(buf, 'x', r, 2);
  if (r < 0x10000) return hexEscape(buf, 'u', r, 4);
  return hexEscape(buf, 'U', r, 8);
}

std::string_view byteEscape(unsigned char b, escapeBuffer& buf) {
  return hexEscape(buf, 'x', b, 2);
}

}  // namespace quillsum
