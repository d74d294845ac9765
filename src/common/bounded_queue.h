#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "common/context.h"
#include "common/mutex.h"

namespace quillsum {

// A first-in first-out hand-over with fixed room. Safe for concurrent use by
// any number of producers and consumers.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(std::size_t room) : capacity(room) {}

  // Waits for room; false when ctx is cancelled (item not queued). When
  // room and cancellation come together, cancellation wins: a consumer
  // freeing room on its way out must not let the producer run on.
  bool push(const context& ctx, T item) EXCLUDES(mu) {
    mutexLock lock(mu);
    if (!notFull.wait(lock, ctx.token(), [&]() REQUIRES(mu) {
          return items.size() < capacity || closed;
        })) {
      return false;
    }
    if (closed || ctx.canceled()) return false;
    items.push_back(std::move(item));
    notEmpty.notify_one();
    return true;
  }

  // Waits for an item; empty once the queue is closed and drained, or when
  // ctx is cancelled while waiting.
  std::optional<T> pop(const context& ctx) EXCLUDES(mu) {
    mutexLock lock(mu);
    if (!notEmpty.wait(lock, ctx.token(), [&]() REQUIRES(mu) {
          return !items.empty() || closed;
        })) {
      return std::nullopt;
    }
    if (items.empty()) return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    notFull.notify_one();
    return item;
  }

  // Consumers drain what is left, then pop reports the end.
  void close() EXCLUDES(mu) {
    mutexLock lock(mu);
    closed = true;
    notEmpty.notify_all();
    notFull.notify_all();
  }

 private:
  const std::size_t capacity;
  mutex mu;
  std::condition_variable_any notFull, notEmpty;
  std::deque<T> items GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

}  // namespace quillsum
