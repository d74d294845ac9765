// How a download reply is classified: its Content-Type and
// Content-Disposition, and the body of a reply that may be the platform's
// JSON business error. The input is the two header values and the body,
// separated by NUL bytes; an empty header value stands for an absent one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/response_body.h"
#include "fuzz/fuzz_support.h"

namespace {

using quillsum::fuzz::require;

void checkMediaType(std::string_view header) {
  const std::string type = quillsum::download::mediaType(header);
  if (type.empty()) return;
  for (const char c : type) {
    require(!(c >= 'A' && c <= 'Z'), "a media type is lower-cased");
    require(c > ' ' && c < 0x7F, "a media type has no blanks or controls");
  }
  require(quillsum::download::mediaType(type) == type,
          "a media type reads as itself");
  require(type.find(';') == std::string::npos, "parameters are cut off");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quillsum::download;
  const auto parts =
      quillsum::fuzz::splitAtNUL(quillsum::fuzz::bytesOf(data, size), 3);
  const auto header = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i >= parts.size() || parts[i].empty()) return std::nullopt;
    return parts[i];
  };
  const std::string_view body =
      parts.size() == 3 ? std::string_view(parts[2]) : std::string_view();

  for (std::size_t i = 0; i < 2; ++i) {
    if (const auto h = header(i)) checkMediaType(*h);
  }
  const bool examined = mayBeEnvelope(header(0), header(1));
  if (examined) {
    require(header(0).has_value(), "a reply without a type is content");
  }
  // The body is examined in every case, so that the envelope check sees
  // bodies of every shape; only an examined one would reach it for real.
  const auto envelope = checkEnvelope(body);
  if (!envelope) {
    const std::string& text = envelope.error().text();
    require(text.starts_with("平台下载业务错误 code="),
            "a business error says what it is");
    require(quillsum::fuzz::validUTF8(text), "a business error is valid UTF-8");
  }
  return 0;
}
