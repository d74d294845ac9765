#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillsum {

// A small JSON reader for replies whose raw member texts matter (a code is
// judged as written). It accepts what a strict decoder accepts; decoded
// texts have invalid UTF-8 and lone surrogates replaced by U+FFFD, as a
// lenient one would. Nesting depth is not limited: scanning keeps its own
// stack.

// The blanks JSON allows around values; no others.
inline constexpr std::string_view jsonBlanks = " \t\n\r";

enum class jsonKind { null, boolean, number, text, array, object };

enum class scanStatus { ok, incomplete, invalid };

struct scanResult {
  scanStatus status = scanStatus::ok;
  std::size_t end = 0;  // one past the value, when ok
  std::string message;  // when not ok
};

// Scans the one value that starts at in[pos] (after blanks). With atEOF
// false, a value that reaches the end of in is incomplete, not invalid.
scanResult scanValue(std::string_view in, std::size_t pos, bool atEOF);

// The kind of a value already scanned as valid.
jsonKind kindOf(std::string_view raw);
// "null", "string", "number", ... for messages.
std::string_view kindName(jsonKind k);

struct jsonMember {
  std::string name;      // decoded
  std::string_view raw;  // the value exactly as written
};

// Member names match their field without regard to ASCII case, as a
// lenient decoder matches them; of several matches the last one counts.
bool sameName(std::string_view member, std::string_view field);

// Members of a valid object in order, duplicates included.
std::vector<jsonMember> objectMembers(std::string_view raw);
// The last member matching that name (later duplicates win), if any.
std::optional<std::string_view> lastMember(const std::vector<jsonMember>& m,
                                           std::string_view name);

// The decoded text of a valid JSON text literal (quotes included in raw).
std::string decodeText(std::string_view raw);
// True when a valid JSON number has the value zero, however written.
bool isZeroNumber(std::string_view raw);
// A valid JSON number as a signed 64-bit integer: no fraction, no exponent,
// within range.
std::optional<std::int64_t> integerValue(std::string_view raw);

}  // namespace quillsum
