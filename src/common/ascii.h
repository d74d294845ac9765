#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillsum {

// Letter case and blanks of ASCII only: the names and tokens compared
// here (schemes, media types, JSON member names) are ASCII by definition,
// and a locale must not change how they match.

constexpr char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Whether s begins with prefix, but for the case of ASCII letters.
constexpr bool startsWithFoldASCII(std::string_view s,
                                   std::string_view prefix) {
  return s.size() >= prefix.size() &&
         equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// s without the leading, trailing or both runs of the characters in blanks;
// each format names its own blanks.
constexpr std::string_view trimLeft(std::string_view s,
                                    std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  return first == std::string_view::npos ? s.substr(s.size()) : s.substr(first);
}

constexpr std::string_view trimRight(std::string_view s,
                                     std::string_view blanks) {
  const std::size_t last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? s.substr(0, 0)
                                        : s.substr(0, last + 1);
}

constexpr std::string_view trim(std::string_view s, std::string_view blanks) {
  return trimRight(trimLeft(s, blanks), blanks);
}

}  // namespace quillsum
