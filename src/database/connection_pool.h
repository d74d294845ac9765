#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/connection.h"
#include "database/store.h"

namespace quillsum::database {

class lease;

// The shared part of a pool: the limits, the idle sessions and the count of
// sessions that exist (idle or leased). Safe for concurrent use.
struct pool::state {
  endpoint where;
  // Opening contacts nothing and so cannot fail on the address either; an
  // address that cannot be used fails every connection attempt instead.
  std::optional<error> badAddress;

  std::mutex mu;
  std::condition_variable_any freed;
  int maxOpen = 0;  // 0: no limit
  int maxIdle = 2;
  std::chrono::nanoseconds lifetime{0};  // 0: kept for ever
  int open = 0;
  bool closed = false;
  std::vector<std::unique_ptr<connection>> idle;

  // Hands out an idle session that still looks alive, or makes a new one
  // while fewer than maxOpen exist, or waits for one to be handed back.
  // Every wait ends when ctx is cancelled.
  result<lease> acquire(const context& ctx);
  void release(std::unique_ptr<connection> c);
  bool expired(const connection& c) const;
};

// One session, leased for one call; handing it back (or discarding it when
// broken) happens in the destructor. One thread at a time.
class lease {
 public:
  lease(pool::state* from, std::unique_ptr<connection> c)
      : owner(from), held(std::move(c)) {}
  lease(lease&& o) noexcept = default;
  lease& operator=(lease&&) = delete;
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;
  ~lease() {
    if (held) owner->release(std::move(held));
  }

  connection& operator*() const { return *held; }
  connection* operator->() const { return held.get(); }

 private:
  pool::state* owner;
  std::unique_ptr<connection> held;
};

}  // namespace quillsum::database
