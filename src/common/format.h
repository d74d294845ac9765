#pragma once

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace quillsum {

// Messages with values are built with fmt; these helpers produce the few
// renderings that fmt has no directive for.

// A double-quoted text with escapes: printable characters (Chinese
// included) stay as they are; quotes, backslashes, control characters,
// other non-printable characters and invalid UTF-8 bytes are escaped.
std::string quote(std::string_view text);

// The quoted texts separated by blanks, within square brackets.
std::string quoteList(std::span<const std::string> texts);

inline std::string_view boolText(bool b) { return b ? "true" : "false"; }

// The shortest unit form: "10m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace quillsum
