/*
 * Parses a cap, fixed or changing with the time of day, and looks up the value in force at a given
 * minute. Text without a comma is one value for the whole day; other text is split at blanks, and
 * each item goes through minuteOfDay and capValue, which both rest on wholeNumber. The parser
 * keeps the entries strictly ascending, and at() relies on that order to stop early.
 */
#include "supervise/cap_schedule.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "common/format.h"

namespace quillsum::supervise {

namespace {

// Whole numbers no larger than this, before a suffix: far past any link,
// and exact in a double.
constexpr std::int64_t largestCap = std::int64_t{1} << 50;

std::optional<std::int64_t> wholeNumber(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it can't use, so end must also be the end of the text:
  // "10x" is refused, not read as 10.
  if (ec != std::errc() || end != t.data() + t.size() || v < 0 ||
      v > largestCap) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> capValue(std::string_view t, bool suffixes) {
  if (t == "off") return 0.0;
  double scale = 1;
  if (suffixes && !t.empty()) {
    switch (t.back()) {
      case 'K':
      case 'k':
        scale = 1024.0;
        break;
      case 'M':
      case 'm':
        scale = 1024.0 * 1024;
        break;
      case 'G':
      case 'g':
        scale = 1024.0 * 1024 * 1024;
        break;
    }
    // "10M" leaves "10" and yields 10485760; "M" alone leaves nothing, which wholeNumber refuses.
    if (scale != 1) t.remove_suffix(1);
  }
  const std::optional<std::int64_t> n = wholeNumber(t);
  if (!n) return std::nullopt;
  return static_cast<double>(*n) * scale;
}

std::optional<int> minuteOfDay(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  const std::optional<std::int64_t> h = wholeNumber(t.substr(0, 2));
  const std::optional<std::int64_t> m = wholeNumber(t.substr(3));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  // "08:30" gives 8 * 60 + 30 = 510; "8:00" has already failed on its size.
  return static_cast<int>(*h * 60 + *m);
}

}  // namespace

// With entries at 480 and 1140, minute 300 precedes both and keeps the value of 1140, while minute
// 600 takes that of 480.
double capSchedule::at(int minute) const {
  if (entries.empty()) return 0;
  double cap = entries.back().perSecond;  // from yesterday's last entry
  for (const entry& e : entries) {
    if (e.minute > minute) break;
    cap = e.perSecond;
  }
  return cap;
}

bool capSchedule::off() const {
  for (const entry& e : entries) {
    if (e.perSecond > 0) return false;
  }
  return true;
}

result<capSchedule> parseCapSchedule(std::string_view text, bool suffixes) {
  const std::string_view number = suffixes ? "整数，可带 K、M、G 后缀" : "整数";
  capSchedule out;
  if (text.empty()) return out;
  if (text.find(',') == std::string_view::npos) {
    const std::optional<double> v = capValue(text, suffixes);
    if (!v) {
      return fail(
          fmt::format("{} 无效：应为{}、off，或如 "
                      "\"08:00,10M 19:00,off\" 的时间表",
                      quote(text), number));
    }
    if (*v > 0) out.entries.push_back({.minute = 0, .perSecond = *v});
    return out;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view item = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
    if (item.empty()) continue;  // several blanks in a row
    const std::size_t comma = item.find(',');
    const std::optional<int> minute = comma == std::string_view::npos
                                          ? std::nullopt
                                          : minuteOfDay(item.substr(0, comma));
    const std::optional<double> v =
        comma == std::string_view::npos
            ? std::nullopt
            : capValue(item.substr(comma + 1), suffixes);
    if (!minute || !v) {
      return fail(fmt::format("时间表项 {} 无效：应为 HH:MM,值（值为{}或 off）",
                              quote(item), number));
    }
    // An equal time is refused too, so no two entries share a minute.
    if (!out.entries.empty() && *minute <= out.entries.back().minute) {
      return fail(fmt::format("时间表项 {} 的时间须晚于前一项", quote(item)));
    }
    out.entries.push_back({.minute = *minute, .perSecond = *v});
  }
  // A table of nothing but zeros ends up empty, the same form that "off" and empty text give.
  if (out.off()) out.entries.clear();
  return out;
}

}  // namespace quillsum::supervise
