#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "download/http/client_options.h"
#include "download/http/request.h"
#include "download/http/response.h"

namespace quillsum::download {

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

  struct state;  // download/http/client_state.h

 private:
  std::shared_ptr<state> st;
};

}  // namespace quillsum::download
