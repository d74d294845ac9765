// The decoder of the platform's metadata reply, on whole replies and on
// replies still arriving.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quillsum::download;
  using quillsum::fuzz::require;
  const std::string_view in = quillsum::fuzz::bytesOf(data, size);

  const auto whole = decodeMetadata(in, true);
  const auto arriving = decodeMetadata(in, false);
  if (!whole) {
    require(!whole.error().text().empty(), "a refusal says why");
  } else {
    require(whole->has_value(), "at the end of input a reply is complete");
    const metadataReply& m = **whole;
    require(in.find(m.code) != std::string_view::npos,
            "the code is kept exactly as written");
    require(quillsum::fuzz::validUTF8(m.fileKey),
            "the file key is valid UTF-8");
  }
  // Bytes still to come can only complete a value, never change what a
  // complete one says.
  if (!arriving) {
    require(!whole && whole.error().text() == arriving.error().text(),
            "a refusal before the end is the same refusal at the end");
  } else if (arriving->has_value()) {
    require(whole.has_value(), "a reply decoded before the end stands");
    const metadataReply& a = **arriving;
    const metadataReply& w = **whole;
    require(a.code == w.code && a.fileSize == w.fileSize &&
                a.chunkSize == w.chunkSize && a.fileKey == w.fileKey,
            "the same reply either way");
  }
  return 0;
}
