// The JSON scanner behind the defaults file and the metadata and envelope
// readers, checked against RapidJSON as the strict decoder it must agree
// with, and against itself on input that is still arriving.

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/json_scan.h"
#include "fuzz/fuzz_support.h"

namespace quillsum {
namespace {

using fuzz::require;

struct strictResult {
  rapidjson::Document doc;
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  std::size_t end = 0;
};

// RapidJSON over the bytes as they are: no byte order mark skipped, one
// value, nesting kept on the heap.
void parseStrict(std::string_view in, strictResult& out) {
  rapidjson::MemoryStream ms(in.data(), in.size());
  out.doc.ParseStream<rapidjson::kParseStopWhenDoneFlag |
                      rapidjson::kParseIterativeFlag>(ms);
  out.code = out.doc.GetParseError();
  out.end = ms.Tell();
}

// The scanner's own lenient parts: lone surrogate escapes, and numbers too
// large for a double, which the strict decoder refuses while scanning.
bool lenientOnly(rapidjson::ParseErrorCode code) {
  return code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
         code == rapidjson::kParseErrorNumberTooBig;
}

void checkDecoding(std::string_view raw, const rapidjson::Value& strict,
                   bool compare) {
  switch (kindOf(raw)) {
    case jsonKind::text: {
      const std::string text = decodeText(raw);
      require(fuzz::validUTF8(text), "decoded text is valid UTF-8");
      if (compare) {
        require(strict.IsString(), "a text for both");
        // RapidJSON writes a lone low surrogate as it is; that text has no
        // valid reading to compare with.
        const std::string_view want(strict.GetString(),
                                    strict.GetStringLength());
        require(text == want || !fuzz::validUTF8(want),
                "decoded text matches the strict decoder");
      }
      break;
    }
    case jsonKind::object: {
      const auto members = objectMembers(raw);
      for (const jsonMember& m : members) {
        require(fuzz::validUTF8(m.name), "member name is valid UTF-8");
        const scanResult v = scanValue(m.raw, 0, true);
        require(v.status == scanStatus::ok && v.end == m.raw.size(),
                "a member's raw text is exactly one value");
      }
      if (compare) {
        require(strict.IsObject(), "an object for both");
        require(members.size() == strict.MemberCount(),
                "every member is found, duplicates included");
        std::size_t i = 0;
        for (const auto& m : strict.GetObject()) {
          const std::string_view want(m.name.GetString(),
                                      m.name.GetStringLength());
          require(members[i].name == want || !fuzz::validUTF8(want),
                  "member names match the strict decoder");
          ++i;
        }
      }
      break;
    }
    case jsonKind::number: {
      const auto n = integerValue(raw);
      if (compare && strict.IsInt64() &&
          raw.find_first_of(".eE") == std::string_view::npos) {
        require(n && *n == strict.GetInt64(),
                "an integer within 64 bits is read as the strict decoder "
                "reads it");
      }
      if (n && *n != 0) require(!isZeroNumber(raw), "a non-zero integer");
      break;
    }
    default:
      break;
  }
}

}  // namespace
}  // namespace quillsum

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quillsum;
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);

  const scanResult whole = scanValue(in, 0, true);
  const scanResult arriving = scanValue(in, 0, false);
  require(whole.status != scanStatus::incomplete,
          "at the end of input nothing is incomplete");
  if (whole.status == scanStatus::ok) {
    require(whole.end > 0 && whole.end <= in.size(), "the end is in range");
    if (whole.end < in.size()) {
      require(arriving.status == scanStatus::ok && arriving.end == whole.end,
              "a value followed by more bytes needs no more input");
    } else {
      require(arriving.status != scanStatus::invalid,
              "a valid value is never refused while input arrives");
    }
    // Every proper prefix of a value only waits for more.
    const std::size_t cut = size > 0 ? data[0] % whole.end : 0;
    const scanResult prefix = scanValue(in.substr(0, cut), 0, false);
    require(prefix.status == scanStatus::incomplete,
            "a prefix of a value is incomplete");
  } else {
    require(!whole.message.empty(), "a refusal says why");
    require(arriving.status != scanStatus::ok,
            "what is refused at the end is not accepted before it");
  }

  strictResult strict;
  parseStrict(in, strict);
  if (strict.code == rapidjson::kParseErrorNone) {
    require(whole.status == scanStatus::ok,
            "what the strict decoder accepts is accepted");
    require(whole.end == strict.end, "both end the value at the same byte");
  } else if (whole.status == scanStatus::ok) {
    require(lenientOnly(strict.code),
            "only lone surrogates and huge numbers are accepted beyond the "
            "strict decoder");
  }
  if (whole.status == scanStatus::ok) {
    const std::string_view raw = trimLeft(in.substr(0, whole.end), jsonBlanks);
    const bool compare = strict.code == rapidjson::kParseErrorNone &&
                         quillsum::fuzz::validUTF8(raw);
    checkDecoding(raw, strict.doc, compare);
  }
  return 0;
}
