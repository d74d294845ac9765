#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "download/http/body_sink.h"

namespace quillsum::download {

// A response whose headers have arrived and whose body is read on demand.
// It holds one of the client's connections until it is closed or destroyed;
// closing before the end of the body aborts the transfer and drops that
// connection. The request's context and time limit also bind the reads.
// One thread at a time.
class response {
 public:
  response(response&&) noexcept;
  response& operator=(response&&) noexcept;
  ~response();

  int status() const;
  // True when the server picked HTTP/2 for this exchange.
  bool usedHTTP2() const;
  // The first header of that name (any case), as received.
  std::optional<std::string_view> header(std::string_view name) const;
  // Up to buf.size() bytes of the body; 0 only at its end. A transfer that
  // ends badly (cut, timed out, cancelled) fails here once the bytes that
  // did arrive have been read.
  result<std::size_t> read(std::span<char> buf);
  // Passes up to limit bytes of the body to sink, in pieces of at most
  // maxPiece bytes, straight from libcurl's receive buffer; how many. Fewer
  // only at the end of the body; bytes past limit are left for read(). Fails
  // like read(), and with the sink's failure, which also aborts the
  // transfer.
  result<std::int64_t> copyTo(std::size_t maxPiece, std::int64_t limit,
                              const bodySink& sink);
  void close();

  struct transfer;  // download/http/transfer.h
  explicit response(std::unique_ptr<transfer> t);

 private:
  std::unique_ptr<transfer> xfer;
};

}  // namespace quillsum::download
