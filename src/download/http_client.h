#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace quillsum::download {

// libcurl's process-wide set-up; main() holds one before any thread starts.
class libraryScope {
 public:
  libraryScope();
  ~libraryScope();
  libraryScope(const libraryScope&) = delete;
  libraryScope& operator=(const libraryScope&) = delete;
};

struct clientOptions {
  bool insecure = false;  // skip verification of the server certificate
  std::chrono::nanoseconds requestTimeout{};  // whole request, body included
  int workers = 1;                            // idle connections kept per host
};

struct httpHeader {
  std::string name;
  std::string value;
};

// One POST: headers are sent in the order given; the client adds only Host,
// Content-Length and its User-Agent.
struct httpRequest {
  std::string url;
  std::vector<httpHeader> headers;
  std::string body;
};

// Takes body bytes as a copy hands them on; a failure ends the copy and the
// transfer.
using bodySink = std::function<result<void>(std::span<const char>)>;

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

  struct transfer;  // download/http_transfer.h
  explicit response(std::unique_ptr<transfer> t);

 private:
  std::unique_ptr<transfer> xfer;
};

// The HTTP client with its keep-alive pool; copies share the pool. A
// default-made client refuses every request. Safe for concurrent use.
class httpClient {
 public:
  static result<httpClient> make(const clientOptions& opts);

  // Sends req and waits for the response headers. A transport failure, the
  // time limit and cancellation are errors; any status is a response.
  result<response> send(const context& ctx, const httpRequest& req) const;
  // Releases idle keep-alive connections; requests may still follow.
  void closeIdleConnections();
  // Connections opened since the client was made; for tests and benchmarks
  // that check reuse.
  long openedConnections() const;

  struct state;  // download/http_client_state.h

 private:
  std::shared_ptr<state> st;
};

}  // namespace quillsum::download
