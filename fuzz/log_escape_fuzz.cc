// The escaping that every log line's text goes through, since that text
// may come from the platform, the database or the command line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/escape.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);
  std::string out;
  quillsum::escapeControls(in,
                           [&](std::string_view piece) { out.append(piece); });
  require(quillsum::fuzz::validUTF8(out), "escaped text is valid UTF-8");
  bool plain = true;
  for (std::size_t i = 0; i < out.size();) {
    const quillsum::decodedRune r = quillsum::decodeRune(out, i);
    require(!quillsum::isControl(r.rune), "escaped text has no controls");
    i += r.width;
  }
  // This pass reads the input, not the output: one control or invalid sequence anywhere clears
  // plain. The walk ends only because decodeRune must give a width of at least 1 for invalid bytes
  // too.
  for (std::size_t i = 0; i < in.size();) {
    const quillsum::decodedRune r = quillsum::decodeRune(in, i);
    if (!r.valid || quillsum::isControl(r.rune)) plain = false;
    i += r.width;
  }
  // The equality works in both directions: input with no control and no invalid byte must come out
  // byte for byte, while input such as "a\nb", which clears plain, must come out different.
  require(plain == (out == in), "only controls and invalid bytes change");
  std::string twice;
  quillsum::escapeControls(
      out, [&](std::string_view piece) { twice.append(piece); });
  require(twice == out, "escaped text needs no more escaping");
  return 0;
}
