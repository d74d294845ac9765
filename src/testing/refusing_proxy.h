#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/unique_fd.h"

namespace quillsum::testing {

// An HTTP proxy on a loopback port that refuses everyone: each request on
// each connection (a CONNECT for an https URL, a plain request for an http
// one) is answered "407 Proxy Authentication Required" and the connection
// closed. No proxy program of the host's is started or needed; this is the
// one moment a real proxy cannot be staged in a test, since it would need
// credentials set up to refuse. Its own thread serves it. One thread at a
// time for the calls.
class refusingProxy {
 public:
  refusingProxy();
  ~refusingProxy();
  refusingProxy(const refusingProxy&) = delete;
  refusingProxy& operator=(const refusingProxy&) = delete;

  // 0 when the socket could not be set up.
  int port() const { return portNumber; }
  // "http://127.0.0.1:PORT", for https_proxy and http_proxy.
  std::string url() const;
  // Requests refused so far.
  std::int64_t refused() const { return refusedCount.load(); }

 private:
  void serve();
  uniqueFd listener, wakeRead, wakeWrite;
  int portNumber = 0;
  std::atomic<std::int64_t> refusedCount{0};
  std::thread server;
};

}  // namespace quillsum::testing
