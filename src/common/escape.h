#pragma once

#include <cstddef>
#include <string_view>

#include "common/utf8.h"

namespace quillsum {

// Room for the longest escape, "\U0010ffff".
struct escapeBuffer {
  char text[10];
};

// How Go writes a rune that it does not show as it is: \a \b \f \n \r \t \v
// by name, other runes below U+0020 and DEL as \xNN, the rest as \uNNNN or
// \UNNNNNNNN. The text lives in buf.
std::string_view runeEscape(char32_t r, escapeBuffer& buf);

// A byte that is not valid UTF-8, as \xNN.
std::string_view byteEscape(unsigned char b, escapeBuffer& buf);

// C0 controls, DEL and C1 controls (U+0080..U+009F).
constexpr bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

// Hands text to emit in pieces, with control characters and invalid UTF-8
// bytes replaced by their escapes and everything else (backslashes and
// quotes included) as it is: what comes out is valid UTF-8 that can neither
// end a line nor move a terminal's cursor. emit(std::string_view) is called
// for every piece, empty ones included.
template <class Emit>
void escapeControls(std::string_view text, Emit&& emit) {
  escapeBuffer buf;
  std::size_t plain = 0;  // where the piece passed on as it is starts
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    const decodedRune d = decodeRune(text, i);
    if (d.valid && !isControl(d.rune)) {
      i += d.width;
      continue;
    }
    emit(text.substr(plain, i - plain));
    emit(d.valid ? runeEscape(d.rune, buf) : byteEscape(c, buf));
    i += d.width;
    plain = i;
  }
  emit(text.substr(plain));
}

}  // namespace quillsum
