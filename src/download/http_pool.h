#pragma once

#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "download/curl_handles.h"
#include "download/downloader.h"

namespace quillsum::download {

using steadyClock = std::chrono::steady_clock;

// Idle connections are dropped after this long, whether libcurl next looks
// at them or the pool is pruned first.
inline constexpr std::chrono::seconds maxIdle{90};

inline bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// One easy handle and the multi handle that drives it. The multi handle
// owns the connection cache, so a pair keeps its connection between
// requests. A pair is used by one request at a time.
struct handlePair {
  curlMulti multi;
  curlEasy easy;
  steadyClock::time_point idleSince;
};

struct httpClient::state {
  clientOptions opts;
  std::string userAgent;
  // Read once: the environment is not safe to read while others change it.
  std::string httpProxy, httpsProxy, noProxy;
  std::size_t keepIdle = 1;
  std::atomic<long> connections{0};

  std::mutex mu;
  std::vector<std::unique_ptr<handlePair>> idle;  // most recent last

  result<std::unique_ptr<handlePair>> lease();
  void release(std::unique_ptr<handlePair> p);
  // Takes the pairs idle for too long out of the pool; caller holds mu.
  std::vector<std::unique_ptr<handlePair>> takeExpired(
      steadyClock::time_point now);
};

}  // namespace quillsum::download
