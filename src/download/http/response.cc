#include "download/http/response.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/ascii.h"
#include "download/http/client.h"
#include "download/http/transfer.h"

namespace quillsum::download {

response::response(std::unique_ptr<transfer> t) : xfer(std::move(t)) {}
response::response(response&&) noexcept = default;
response& response::operator=(response&&) noexcept = default;
response::~response() = default;

int response::status() const {
  return xfer ? static_cast<int>(xfer->status) : 0;
}

bool response::usedHTTP2() const {
  if (!xfer || !xfer->pair) return false;
  long version = 0;
  curl_easy_getinfo(xfer->pair->easy.get(), CURLINFO_HTTP_VERSION, &version);
  return version == CURL_HTTP_VERSION_2_0;
}

std::optional<std::string_view> response::header(std::string_view name) const {
  if (!xfer) return std::nullopt;
  for (const httpHeader& h : xfer->headers) {
    if (equalFoldASCII(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

result<std::size_t> response::read(std::span<char> buf) {
  if (!xfer) return fail("响应已关闭");
  transfer& t = *xfer;
  if (buf.empty()) return 0;
  if (t.buffered() == 0 && !t.done) {
    transfer::destination d{.buf = buf,
                            .wanted = static_cast<std::int64_t>(buf.size()),
                            .sink = nullptr,
                            .failed = std::nullopt};
    const transfer::receiving into(t, d);
    while (d.filled == 0 && t.buffered() == 0 && !t.done) {
      auto s = t.step(false);
      if (!s) return fail(s.error());
    }
    if (d.filled > 0) return d.filled;
  }
  if (t.buffered() == 0) {
    if (t.outcome != CURLE_OK) return fail(t.outcomeError());
    return 0;
  }
  const std::size_t n = std::min(buf.size(), t.buffered());
  std::copy_n(t.buffer.data() + t.bufferPos, n, buf.data());
  t.bufferPos += n;
  return n;
}

result<std::int64_t> response::copyTo(std::size_t maxPiece, std::int64_t limit,
                                      const bodySink& sink) {
  if (!xfer) return fail("响应已关闭");
  transfer& t = *xfer;
  if (maxPiece == 0 || limit <= 0) return 0;
  transfer::destination d{.maxPiece = maxPiece,
                          .wanted = limit,
                          .sink = &sink,
                          .failed = std::nullopt};
  // What earlier reads left behind comes first.
  auto left = transfer::deliver(d, t.buffer.data() + t.bufferPos, t.buffered());
  if (!left) return fail(left.error());
  t.bufferPos += *left;
  if (d.wanted > 0 && !t.done) {
    const transfer::receiving into(t, d);
    while (d.wanted > 0 && !t.done && !d.failed) {
      auto s = t.step(false);
      if (!s) return fail(s.error());
    }
  }
  if (d.failed) return fail(*d.failed);
  // A body that broke off fails once its bytes have been passed on.
  if (d.wanted > 0 && t.outcome != CURLE_OK) return fail(t.outcomeError());
  return limit - d.wanted;
}

void response::close() { xfer.reset(); }

}  // namespace quillsum::download
