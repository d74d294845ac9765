#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "download/http/response.h"

namespace quillsum::download {

// The part of a media-type header before its parameters, trimmed and
// lower-cased; empty when absent-equivalent: malformed, or a parameter name
// repeated. A malformed parameter leaves the type as found.
std::string mediaType(std::string_view headerValue);

// File content of one download: the response body itself, or the bytes
// already read from it. Does not own the response; the caller closes that.
// One thread at a time.
class bodyStream {
 public:
  explicit bodyStream(response& body) : source(&body) {}
  explicit bodyStream(std::string bytes) : held(std::move(bytes)) {}

  // Up to buf.size() bytes; 0 only at the end.
  result<std::size_t> read(std::span<char> buf);
  // Passes up to limit bytes to sink in pieces of at most maxPiece bytes;
  // fewer only at the end. The bytes go to sink from where they are: the
  // bytes already read, or libcurl's receive buffer.
  result<std::int64_t> copyTo(std::size_t maxPiece, std::int64_t limit,
                              const bodySink& sink);

 private:
  response* source = nullptr;
  std::string held;
  std::size_t pos = 0;
};

// Whether a reply with these headers may be the platform's JSON business
// error, so that its body must be examined before it counts as content.
bool mayBeEnvelope(std::optional<std::string_view> contentType,
                   std::optional<std::string_view> disposition);

// Tells file content from the platform's JSON business error, reading at
// most 65537 bytes and only from a JSON reply without an attachment marker.
result<bodyStream> downloadResponseBody(response& r);

// The envelope check on bytes already read: the business error, or none
// when the bytes are file content.
result<void> checkEnvelope(std::string_view bytes);

}  // namespace quillsum::download
