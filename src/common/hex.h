#pragma once

#include <span>
#include <string>

namespace quillsum {

// Hexadecimal as this tool writes it: lower-case digits, highest first.
// Digests, signatures and escapes all use it, and the platform compares
// signatures as text, so the case matters.

// The digit for the low four bits of v.
constexpr char hexDigit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

// The value of a digit in either case, or -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two digits.
inline std::string hexText(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(hexDigit(b >> 4));
    out.push_back(hexDigit(b));
  }
  return out;
}

}  // namespace quillsum
