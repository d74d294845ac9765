/*
 * Turns the text of option values into integers, booleans and durations. Integers and durations
 * are gathered as unsigned 64-bit magnitudes and get their sign last, so that -2^63, which has no
 * positive counterpart in a signed 64-bit type, can still be read. The functions share no mutable
 * state; the duration helpers cut the digits they read off the front of the caller's view, which
 * is how parseDuration moves along its text. Integers tell an overflow from a malformed value,
 * while durations report both as a parse error.
 */
#include "flags/flag_values.h"

#include <limits>
#include <string>

#include "common/ascii.h"

namespace quillsum {

namespace {

std::unexpected<error> parseError() {
  return std::unexpected(error::make(std::string(parseErrorText)));
}

std::unexpected<error> rangeError() {
  return std::unexpected(error::make(std::string(rangeErrorText)));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and
// a digit; "1__0", "_1" and "1_" are refused.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' ||
       lowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes.
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number. Overflow is reported as soon as it
// happens, before later characters are looked at, so "99999999999999999999x"
// is out of range rather than malformed.
result<std::uint64_t> parseMagnitude(std::string_view s, int base) {
  if (s.empty()) return parseError();
  const std::string_view whole = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0x" drops to the octal branch,
      // where x is no octal digit and is refused.
      if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" leaves nothing for the loop and yields 0; "010" yields 8, and "08" is
        // refused.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits in 64 bits. For base 16 that is
  // 2^60, for base 10 it is 1844674407370955162.
  const std::uint64_t cutoff = maxValue / ubase + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    std::uint64_t d;
    if (c == '_' && base0) {
      // Underscores are skipped here and their places checked after the loop, against the text
      // that still has its prefix.
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
      d = static_cast<std::uint64_t>(lowerASCII(c) - 'a' + 10);
    } else {
      return parseError();
    }
    if (d >= ubase) return parseError();
    if (n >= cutoff) return rangeError();
    n *= ubase;
    const std::uint64_t n1 = n + d;
    // An unsigned sum that wraps comes out smaller than n. For 18446744073709551616 the last step
    // adds 6 to 18446744073709551610 and gets 0.
    if (n1 < n) return rangeError();
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return parseError();
  return n;
}

}  // namespace

result<std::int64_t> parseInteger(std::string_view s, int base) {
  if (s.empty()) return parseError();
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A lone sign leaves an empty text, which parseMagnitude refuses, as it does a second sign.
  result<std::uint64_t> magnitude = parseMagnitude(s, base);
  if (!magnitude) return std::unexpected(magnitude.error());
  // 2^63 is one too many for a positive number but is exactly the magnitude of the lowest negative
  // one, hence the two different comparisons.
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!negative && *magnitude >= cutoff) return rangeError();
  if (negative && *magnitude > cutoff) return rangeError();
  // The unsigned subtraction wraps to the two's complement pattern, so 2^63 maps to the lowest
  // value without a signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

result<bool> parseBoolean(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return parseError();
}

namespace {

constexpr std::uint64_t limit63 = std::uint64_t{1} << 63;

std::uint64_t unitNanoseconds(std::string_view unit) {
  struct unitEntry {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr unitEntry units[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const unitEntry& u : units) {
    if (u.name == unit) return u.ns;
  }
  // No listed unit is 0 nanoseconds long, so 0 can stand for an unknown one.
  return 0;
}

// Leading decimal digits; false when they exceed 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps the multiplication from wrapping: x is at most 922337203685477580 here, so ten times x
    // plus 9 still fits, and the exact limit is tested afterwards.
    if (x > limit63 / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > limit63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits; past 63 bits further digits are read but add no
// precision.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Dropped digits still advance i, so they are removed from the view and not taken for a unit.
    if (overflow) continue;
    if (x > (limit63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > limit63) {
      overflow = true;
      continue;
    }
    x = y;
    // x and scale grow together, so the fraction is x / scale: "25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return parseError();
  std::uint64_t total = 0;
  // Each round takes one number with its unit. "1.5h" gives 3600000000000 for the 1 plus 5 *
  // (3600000000000 / 10), in total 5400000000000 ns; "1h30m" reaches the same sum in two rounds.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return parseError();
    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    if (!leadingInt(s, whole)) return parseError();
    const bool pre = before != s.size();
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t atPoint = s.size();
      leadingFraction(s, fraction, scale);
      post = atPoint != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return parseError();
    // A unit runs up to the next digit or point, so a blank becomes part of it and "1 h" is
    // refused as an unknown unit.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return parseError();
    const std::uint64_t unit = unitNanoseconds(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return parseError();
    // Dividing first finds an overflow before the multiplication could wrap.
    if (whole > limit63 / unit) return parseError();
    whole *= unit;
    if (fraction > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > limit63) return parseError();
    }
    total += whole;
    if (total > limit63) return parseError();
  }
  if (negative) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  // A positive duration ends at 2^63 - 1, while the negative branch above may use 2^63 itself.
  if (total > limit63 - 1) return parseError();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace quillsum
