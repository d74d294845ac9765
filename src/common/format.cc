#include "common/format.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/escape.h"
#include "common/utf8.h"

namespace quillsum {

namespace {

struct runeRange {
  char32_t lo, hi;
};

// Spaces other than U+0020, line and paragraph separators, format
// characters and private use: the C library counts these as printable, but
// they are invisible or ambiguous in a message and must be escaped.
constexpr runeRange hidden[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},  {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  for (const runeRange& h : hidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the locale, escaping too much is the safe direction.
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return ::iswprint_l(static_cast<wint_t>(r), utf8) != 0 &&
         ::iswspace_l(static_cast<wint_t>(r), utf8) == 0;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  escapeBuffer buf;
  for (std::size_t i = 0; i < text.size();) {
    const decodedRune d = decodeRune(text, i);
    if (!d.valid) {
      out.append(byteEscape(static_cast<unsigned char>(text[i]), buf));
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (printable(d.rune)) {
      out.append(text.substr(i, d.width));
    } else {
      out.append(runeEscape(d.rune, buf));
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string quoteList(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(quote(texts[i]));
  }
  out.push_back(']');
  return out;
}

namespace {

// Appends v / 10^prec, then its fraction without trailing zeros (and without
// the point when it is zero). The text is built front to back: inserting at
// the front of a string made GCC 12 at -O3 report a false overlapping copy.
void appendFixed(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out.append(std::to_string(v / scale));
  std::uint64_t fraction = v % scale;
  if (fraction == 0) return;
  char digits[9];
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int len = prec;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const std::uint64_t u = negative ? ~static_cast<std::uint64_t>(ns) + 1
                                   : static_cast<std::uint64_t>(ns);
  std::string out;
  if (negative) out.push_back('-');
  if (u < 1'000) {
    appendFixed(out, u, 0);
    out.append("ns");
  } else if (u < 1'000'000) {
    appendFixed(out, u, 3);
    out.append("\u00b5s");
  } else if (u < 1'000'000'000) {
    appendFixed(out, u, 6);
    out.append("ms");
  } else {
    const std::uint64_t seconds = u / 1'000'000'000;
    if (seconds >= 3600) {
      out.append(std::to_string(seconds / 3600));
      out.push_back('h');
    }
    if (seconds >= 60) {
      out.append(std::to_string(seconds / 60 % 60));
      out.push_back('m');
    }
    appendFixed(out, u % 60'000'000'000, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace quillsum
