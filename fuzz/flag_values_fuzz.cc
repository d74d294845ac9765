// The integer, boolean and duration syntax of option values, checked
// against the C library's readers where their syntax overlaps, and against
// the duration's own rendering.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/format.h"
#include "flags/flag_values.h"
#include "fuzz/fuzz_support.h"

namespace {

using quillsum::parseErrorText;
using quillsum::rangeErrorText;
using quillsum::fuzz::require;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void checkDecimal(std::string_view s) {
  const auto got = quillsum::parseInteger(s, 10);
  // std::from_chars reads the same syntax except for a leading plus.
  std::string_view plain = s;
  if (plain.size() >= 2 && plain[0] == '+' && isDigit(plain[1])) {
    plain.remove_prefix(1);
  }
  std::int64_t want = 0;
  const auto [end, ec] =
      std::from_chars(plain.data(), plain.data() + plain.size(), want);
  const bool whole = end == plain.data() + plain.size();
  if (ec == std::errc::result_out_of_range) {
    // Followed by a stray character, too many digits are refused either
    // way: as out of range once they pass 64 bits, else as malformed.
    require(!got && (!whole || got.error().text() == rangeErrorText),
            "out of range for from_chars is out of range");
  } else if (ec != std::errc() || !whole) {
    require(!got && got.error().text() == parseErrorText,
            "malformed for from_chars is a parse error");
  } else {
    require(got && *got == want, "a decimal reads as from_chars reads it");
  }
}

// Base 0 against strtoll where both know the syntax: a sign, then decimal,
// 0x hexadecimal or 0 octal digits, no underscores.
void checkBase0(std::string_view s) {
  const auto got = quillsum::parseInteger(s, 0);
  if (!got) {
    require(got.error().text() == parseErrorText ||
                got.error().text() == rangeErrorText,
            "a refusal is a parse or range error");
  }
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !isDigit(digits[0])) return;
  if (digits.size() >= 2 && digits[0] == '0') {
    const char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'b' || p == 'o') return;
  }
  for (const char c : digits) {
    const char l = static_cast<char>(c | 0x20);
    if (!isDigit(c) && !(l >= 'a' && l <= 'f') && l != 'x') return;
  }
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const long long want = std::strtoll(text.c_str(), &end, 0);
  const bool whole = end == text.c_str() + text.size();
  if (whole && errno == ERANGE) {
    require(!got && got.error().text() == rangeErrorText,
            "out of range for strtoll is out of range");
  } else if (whole && errno == 0) {
    require(got && *got == want, "a number reads as strtoll reads it");
  } else if (!whole && got) {
    require(false, "what strtoll reads only in part is refused");
  }
}

void checkDuration(std::string_view s) {
  const auto got = quillsum::parseDuration(s);
  if (!got) {
    require(got.error().text() == parseErrorText, "a refusal is a parse error");
    return;
  }
  const std::string shown = quillsum::durationText(*got);
  const auto again = quillsum::parseDuration(shown);
  require(again && *again == *got, "a duration reads back from its text");
  if (!s.empty() && s[0] != '-' && s[0] != '+') {
    const auto negative = quillsum::parseDuration("-" + std::string(s));
    require(negative && negative->count() == -got->count(),
            "a minus sign negates");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);
  checkDecimal(in);
  checkBase0(in);
  checkDuration(in);
  const auto b = quillsum::parseBoolean(in);
  if (b) require(in.size() <= 5, "a boolean is one of its spellings");
  return 0;
}
