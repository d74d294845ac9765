#pragma once

#include <atomic>
#include <string>

#include "download/http/client.h"
#include "download/http/pool.h"

namespace quillsum::download {

// What every copy of a client and each of its transfers in flight share;
// the transfers keep it alive. Everything but connections and pool is set
// when the client is made and only read afterwards, so it needs no lock;
// the pool has a lock of its own.
struct httpClient::state {
  explicit state(const clientOptions& o);

  const clientOptions opts;
  const std::string userAgent;
  // Read once: the environment is not safe to read while others change it.
  const std::string httpProxy, httpsProxy, noProxy;
  // Connections opened so far, added as each transfer ends.
  std::atomic<long> connections{0};
  handlePool pool;
};

}  // namespace quillsum::download
