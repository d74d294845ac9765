/*
 * Serves a response's headers and body from the transfer it owns; once closed or moved from, it
 * has none, and each method checks for that. A read first uses up buffered bytes, and only with
 * none left does it drive libcurl, letting the body callback write into the caller's span. A
 * failed transfer is reported after the bytes that arrived.
 */
#include <strings.h>

#include <algorithm>
#include <utility>

#include "download/http_client.h"
#include "download/http_transfer.h"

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

// The view points into the stored header, so it must not outlive the transfer: copy the value
// before close().
std::optional<std::string_view> response::header(std::string_view name) const {
  if (!xfer) return std::nullopt;
  for (const httpHeader& h : xfer->headers) {
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

result<std::size_t> response::read(std::span<char> buf) {
  if (!xfer) return fail("响应已关闭");
  transfer& t = *xfer;
  if (buf.empty()) return 0;
  if (t.buffered() == 0 && !t.done) {
    t.direct = buf.data();
    t.directCap = buf.size();
    t.directLen = 0;
    // Runs on every way out, errors included. The span is the caller's, and a later callback must
    // not write through a stale pointer.
    struct undirect {
      transfer& t;
      ~undirect() {
        t.direct = nullptr;
        t.directCap = 0;
      }
    } guard{t};
    if (t.paused) {
      // Cleared before the resume, because onBody may pause again during that call and its mark
      // must survive.
      t.paused = false;
      // May hand the held-back piece to onBody right away.
      curl_easy_pause(t.pair->easy.get(), CURLPAUSE_CONT);
    }
    while (t.directLen == 0 && t.buffered() == 0 && !t.done) {
      auto s = t.step(false);
      if (!s) return fail(s.error());
    }
    // The transfer may have failed in this same step; the next read reports that.
    if (t.directLen > 0) return t.directLen;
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

void response::close() { xfer.reset(); }

}  // namespace quillsum::download
