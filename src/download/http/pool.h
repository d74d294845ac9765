#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "download/http/curl_handles.h"

namespace quillsum::download {

using steadyClock = std::chrono::steady_clock;

// Idle connections are dropped after this long, whether libcurl next looks
// at them or the pool is pruned first.
inline constexpr std::chrono::seconds idleTimeout{90};

// One easy handle and the multi handle that drives it. The multi handle
// owns the connection cache, so a pair keeps its connection between
// requests. A pair is used by one request at a time.
struct handlePair {
  curlMulti multi;
  curlEasy easy;
  steadyClock::time_point idleSince;
};

// The client's idle handle pairs, the most recently used handed out first.
// Pairs are closed outside the lock: closing may wait on the network. Safe
// for concurrent use.
class handlePool {
 public:
  explicit handlePool(std::size_t keep) : keepIdle(keep) {}

  // An idle pair, or a new one.
  result<std::unique_ptr<handlePair>> lease() EXCLUDES(mu);
  // Keeps p for a later request while fewer than keep pairs are idle;
  // otherwise closes it.
  void release(std::unique_ptr<handlePair> p) EXCLUDES(mu);
  // Closes every idle pair; leases may still follow.
  void closeIdle() EXCLUDES(mu);

 private:
  // Takes the pairs idle for too long out of the pool.
  std::vector<std::unique_ptr<handlePair>> takeExpired(
      steadyClock::time_point now) REQUIRES(mu);

  const std::size_t keepIdle;
  mutex mu;
  std::vector<std::unique_ptr<handlePair>> idle GUARDED_BY(mu);  // newest last
};

}  // namespace quillsum::download
