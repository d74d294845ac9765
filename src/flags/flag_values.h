#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace quillsum {

// The reasons an option value is refused with.
inline constexpr std::string_view parseErrorText = "parse error";
inline constexpr std::string_view rangeErrorText = "value out of range";

// A signed 64-bit integer. Base 0 reads an optional sign, then a 0x, 0o or
// 0b prefix, or a bare leading 0 for octal, and allows underscores between
// digits; base 10 allows neither prefixes nor underscores. The error's
// text is parseErrorText or rangeErrorText.
result<std::int64_t> parseInteger(std::string_view s, int base);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
result<bool> parseBoolean(std::string_view s);

// An optional sign and one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h), or a bare "0".
result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace quillsum
