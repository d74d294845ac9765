// The defaults file's decoder, checked against RapidJSON as the strict
// decoder it must agree with: the file is refused exactly when RapidJSON
// refuses it or finds something other than null or an object of texts and
// nulls, and decodes to the same names and values. Only the lenient parts,
// unpaired surrogate escapes and invalid UTF-8, are beyond the comparison.

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "main/auth_defaults.h"

namespace {

using quillsum::fuzz::validUTF8;

struct strictVerdict {
  bool known = true;  // false where only the lenient reading can judge
  std::optional<quillsum::authDefaults> want;  // nullopt: refused
  bool comparable = true;  // the decoded texts are valid UTF-8
};

std::string textOf(const rapidjson::Value& v) {
  return {v.GetString(), v.GetStringLength()};
}

strictVerdict strict(std::string_view in) {
  // RapidJSON takes a NUL byte for the end of input; JSON has none.
  if (in.find('\0') != std::string_view::npos) return {};
  rapidjson::MemoryStream ms(in.data(), in.size());
  rapidjson::Document doc;
  // One value and nothing after it but blanks; no byte order mark skipped;
  // nesting kept on the heap.
  doc.ParseStream<rapidjson::kParseIterativeFlag>(ms);
  if (doc.GetParseError() ==
      rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
    return {.known = false};
  }
  if (doc.HasParseError()) return {};
  strictVerdict v{.want = quillsum::authDefaults{}};
  if (doc.IsNull()) return v;
  if (!doc.IsObject()) return {};
  for (const auto& m : doc.GetObject()) {
    std::string name = textOf(m.name);
    std::string value;
    if (m.value.IsString()) {
      value = textOf(m.value);
    } else if (!m.value.IsNull()) {
      return {};
    }
    v.comparable = v.comparable && validUTF8(name) && validUTF8(value);
    (*v.want)[std::move(name)] = std::move(value);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);
  const auto got = quillsum::decodeAuthDefaults(in);
  const strictVerdict v = strict(in);
  if (v.known) {
    require(got.has_value() == v.want.has_value(),
            "the defaults file is refused exactly when it is not an object "
            "of texts");
  }
  if (!got) {
    require(got.error().text() ==
                ".auth-defaults.json 必须是字符串值组成的 JSON 对象",
            "a refusal says what the file must be");
    return 0;
  }
  for (const auto& [name, value] : *got) {
    require(validUTF8(name) && validUTF8(value),
            "names and values are valid UTF-8");
  }
  if (v.known && v.comparable && validUTF8(in)) {
    require(*got == *v.want, "names and values decode as RapidJSON decodes");
  }
  return 0;
}
