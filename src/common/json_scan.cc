#include "common/json_scan.h"

#include <algorithm>
#include <charconv>

#include "common/ascii.h"
#include "common/format.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace quillsum {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct scanner {
  std::string_view s;
  std::size_t i = 0;
  bool atEOF = true;
  scanStatus status = scanStatus::ok;
  std::string message;

  bool invalid(std::string_view what) {
    status = scanStatus::invalid;
    message = fmt::format("invalid JSON at offset {}: {}", i, what);
    return false;
  }
  bool incomplete() {
    status = atEOF ? scanStatus::invalid : scanStatus::incomplete;
    message = "unexpected end of JSON input";
    return false;
  }
  void blanks() { i = std::min(s.find_first_not_of(jsonBlanks, i), s.size()); }

  bool text() {
    ++i;  // opening quote
    for (;;) {
      if (i >= s.size()) return incomplete();
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return invalid("control character in string");
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) return incomplete();
      const char e = s[i + 1];
      if (e == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return incomplete();
          if (hexValue(s[i + k]) < 0) return invalid("bad \\u escape");
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalid("bad escape in string");
      }
      i += 2;
    }
  }

  bool digits() {
    if (i >= s.size()) return incomplete();
    if (!isDigit(s[i])) return invalid("expected digit");
    while (i < s.size() && isDigit(s[i])) ++i;
    return true;
  }

  bool number() {
    if (s[i] == '-') ++i;
    if (i >= s.size()) return incomplete();
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    // More digits could still follow in the input not yet read.
    if (i >= s.size() && !atEOF) return incomplete();
    return true;
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (i >= s.size()) return incomplete();
      if (s[i] != w) return invalid("bad literal");
      ++i;
    }
    return true;
  }

  bool scalar() {
    const char c = s[i];
    if (c == '"') return text();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid(fmt::format("unexpected character {}",
                               quote(std::string_view(&s[i], 1))));
  }

  bool value() {
    enum { wantValue, wantKey, afterValue } next = wantValue;
    std::vector<char> open;
    for (;;) {
      switch (next) {
        case wantValue:
          blanks();
          if (i >= s.size()) return incomplete();
          if (s[i] == '{' || s[i] == '[') {
            const char closing = s[i] == '{' ? '}' : ']';
            const bool object = s[i] == '{';
            ++i;
            blanks();
            if (i >= s.size()) return incomplete();
            if (s[i] == closing) {
              ++i;
              next = afterValue;
              break;
            }
            open.push_back(object ? '{' : '[');
            next = object ? wantKey : wantValue;
            break;
          }
          if (!scalar()) return false;
          next = afterValue;
          break;
        case wantKey:
          blanks();
          if (i >= s.size()) return incomplete();
          if (s[i] != '"') return invalid("expected member name");
          if (!text()) return false;
          blanks();
          if (i >= s.size()) return incomplete();
          if (s[i] != ':') return invalid("expected colon");
          ++i;
          next = wantValue;
          break;
        case afterValue:
          if (open.empty()) return true;
          blanks();
          if (i >= s.size()) return incomplete();
          if (s[i] == ',') {
            ++i;
            next = open.back() == '{' ? wantKey : wantValue;
            break;
          }
          if ((open.back() == '{' && s[i] == '}') ||
              (open.back() == '[' && s[i] == ']')) {
            ++i;
            open.pop_back();
            break;
          }
          return invalid("expected comma or closing bracket");
      }
    }
  }
};

// The code unit of the four digits of a \u escape already scanned.
char32_t codeUnit(std::string_view four) {
  char32_t v = 0;
  for (const char c : four) v = v << 4 | static_cast<char32_t>(hexValue(c));
  return v;
}

using namespace utf8;

// The continuation byte that holds bits shift to shift + 5 of r.
char continuation(char32_t r, int shift) {
  return static_cast<char>(continuationMark | ((r >> shift) & sixBits));
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(twoByteLead | (r >> 6)));
    out.push_back(continuation(r, 0));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(threeByteLead | (r >> 12)));
    out.push_back(continuation(r, 6));
    out.push_back(continuation(r, 0));
  } else {
    out.push_back(static_cast<char>(fourByteLead | (r >> 18)));
    out.push_back(continuation(r, 12));
    out.push_back(continuation(r, 6));
    out.push_back(continuation(r, 0));
  }
}

constexpr char32_t replacement = 0xFFFD;

}  // namespace

scanResult scanValue(std::string_view in, std::size_t pos, bool atEOF) {
  scanner sc;
  sc.s = in;
  sc.i = pos;
  sc.atEOF = atEOF;
  if (!sc.value()) return {sc.status, 0, sc.message};
  return {scanStatus::ok, sc.i, ""};
}

jsonKind kindOf(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{':
      return jsonKind::object;
    case '[':
      return jsonKind::array;
    case '"':
      return jsonKind::text;
    case 't':
    case 'f':
      return jsonKind::boolean;
    case 'n':
      return jsonKind::null;
    default:
      return jsonKind::number;
  }
}

std::string_view kindName(jsonKind k) {
  switch (k) {
    case jsonKind::null:
      return "null";
    case jsonKind::boolean:
      return "bool";
    case jsonKind::number:
      return "number";
    case jsonKind::text:
      return "string";
    case jsonKind::array:
      return "array";
    case jsonKind::object:
      return "object";
  }
  return "value";
}

std::vector<jsonMember> objectMembers(std::string_view raw) {
  std::vector<jsonMember> out;
  std::size_t i = 1;  // past '{'
  const auto blanks = [&] {
    i = std::min(raw.find_first_not_of(jsonBlanks, i), raw.size());
  };
  for (;;) {
    blanks();
    if (i >= raw.size() || raw[i] != '"') return out;
    const scanResult key = scanValue(raw, i, true);
    if (key.status != scanStatus::ok) return out;
    std::string name = decodeText(raw.substr(i, key.end - i));
    i = key.end;
    blanks();
    ++i;  // ':'
    blanks();
    const scanResult v = scanValue(raw, i, true);
    if (v.status != scanStatus::ok) return out;
    out.push_back({std::move(name), raw.substr(i, v.end - i)});
    i = v.end;
    blanks();
    if (i >= raw.size() || raw[i] != ',') return out;
    ++i;
  }
}

bool sameName(std::string_view member, std::string_view field) {
  return equalFoldASCII(member, field);
}

std::optional<std::string_view> lastMember(const std::vector<jsonMember>& m,
                                           std::string_view name) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (sameName(it->name, name)) return it->raw;
  }
  return std::nullopt;
}

std::string decodeText(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) return out;
  const std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '\\') {
      const decodedRune d = decodeRune(s, i);
      if (d.valid) {
        out.append(s.substr(i, d.width));
      } else {
        appendUTF8(out, replacement);
      }
      i += d.width;
      continue;
    }
    const char e = s[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          out.push_back(e);
          break;  // " \ /
      }
      i += 2;
      continue;
    }
    char32_t r = codeUnit(s.substr(i + 2, 4));
    i += 6;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with the low one right after it.
      if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        const char32_t lo = codeUnit(s.substr(i + 2, 4));
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          r = replacement;
        }
      } else {
        r = replacement;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = replacement;
    }
    appendUTF8(out, r);
  }
  return out;
}

bool isZeroNumber(std::string_view raw) {
  for (char c : raw) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

std::optional<std::int64_t> integerValue(std::string_view raw) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] =
      std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace quillsum
