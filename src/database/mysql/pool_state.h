#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "database/mysql/connection.h"
#include "database/mysql/connection_pool.h"
#include "database/mysql/session.h"

namespace quillsum::database::mysql {

// The shared part of a pool: the limits, the idle sessions and the count of
// sessions that exist (idle or leased). Safe for concurrent use.
struct pool::state {
  // Set once by pool::open and only read afterwards, so read without mu.
  mysqlAddress where;
  // Opening contacts nothing and so cannot fail on the address either; an
  // address that cannot be used fails every connection attempt instead.
  std::optional<error> badAddress;

  // Guards every field below. freed is signalled when a session goes back
  // to idle, a leased one goes away, the limits change or the pool closes.
  mutex mu;
  std::condition_variable_any freed;
  int maxOpen GUARDED_BY(mu) = 0;  // 0: no limit
  int maxIdleConnections GUARDED_BY(mu) = 2;
  std::chrono::nanoseconds lifetime GUARDED_BY(mu){0};  // 0: kept for ever
  int open GUARDED_BY(mu) = 0;                          // idle or leased
  bool closed GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<connection>> idle GUARDED_BY(mu);

  result<session> acquire(const context& ctx) EXCLUDES(mu);
  void release(std::unique_ptr<connection> c) EXCLUDES(mu);
  // Leases a session and pings the server on its connection.
  [[nodiscard]] result<void> ping(const context& ctx) EXCLUDES(mu);
  bool expired(const connection& c) const REQUIRES(mu);
};

}  // namespace quillsum::database::mysql
