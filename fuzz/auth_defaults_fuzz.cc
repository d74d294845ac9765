// The defaults file's decoder (RapidJSON with lenient text), checked
// against the platform replies' own JSON scanner, which reads texts the
// same lenient way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "download/json_scan.h"
#include "fuzz/fuzz_support.h"
#include "main/auth_defaults.h"

namespace {

using namespace quillsum::download;

// What the file must decode to: null or an object of texts and nulls,
// alone between JSON blanks, with no NUL byte anywhere.
std::optional<quillsum::authDefaults> expected(std::string_view in) {
  if (in.find('\0') != std::string_view::npos) return std::nullopt;
  const scanResult sc = scanValue(in, 0, true);
  if (sc.status != scanStatus::ok) return std::nullopt;
  if (in.find_first_not_of(" \t\n\r", sc.end) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view raw = in.substr(0, sc.end);
  raw.remove_prefix(raw.find_first_not_of(" \t\n\r"));
  quillsum::authDefaults want;
  if (kindOf(raw) == jsonKind::null) return want;
  if (kindOf(raw) != jsonKind::object) return std::nullopt;
  for (const jsonMember& m : objectMembers(raw)) {
    switch (kindOf(m.raw)) {
      case jsonKind::null:
        want[m.name] = "";
        break;
      case jsonKind::text:
        want[m.name] = decodeText(m.raw);
        break;
      default:
        return std::nullopt;
    }
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);
  const auto got = quillsum::decodeAuthDefaults(in);
  const auto want = expected(in);
  require(got.has_value() == want.has_value(),
          "the defaults file is refused exactly when it is not an object of "
          "texts");
  if (!got) {
    require(got.error().text() ==
                ".auth-defaults.json 必须是字符串值组成的 JSON 对象",
            "a refusal says what the file must be");
    return 0;
  }
  for (const auto& [name, value] : *got) {
    require(quillsum::fuzz::validUTF8(name) && quillsum::fuzz::validUTF8(value),
            "names and values are valid UTF-8");
  }
  require(*got == *want, "names and values decode as the scanner decodes");
  return 0;
}
