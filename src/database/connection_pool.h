#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace quillsum::database {

// Where and as whom to connect; every other client setting is fixed.
struct poolOptions {
  std::string address;  // "host:port"; a bracketed IPv6 literal is allowed
  std::string user;
  std::string password;  // may be empty, and is then sent as empty
};

class session;  // database/session.h

// The MySQL connection pool. Opening contacts nothing: connections are made
// on demand and leased for one call at a time. Copies share the pool. A
// default-made pool is only something to move an opened one into. Safe for
// concurrent use.
class pool {
 public:
  static result<pool> open(const poolOptions& opts);

  // At most maxOpen connections exist and maxIdle are kept between calls;
  // a connection older than lifetime is closed instead of reused.
  void setLimits(int maxOpen, int maxIdle, std::chrono::nanoseconds lifetime);
  [[nodiscard]] result<void> ping(const context& ctx);
  // Closes the idle connections and refuses new leases; does nothing on a
  // default-made pool.
  void close();

  // One session for the duration of one call of this module: an idle one
  // that still looks alive, a new one while fewer than maxOpen exist, or the
  // next one handed back. Every wait ends when ctx is cancelled.
  result<session> acquire(const context& ctx) const;

  // Sessions that exist (leased or idle) and those idle; for tests and
  // benchmarks that check the limits.
  struct sessionCounts {
    int open = 0;
    int idle = 0;
  };
  sessionCounts sessions() const;

  struct state;  // database/mysql/pool_state.h

 private:
  std::shared_ptr<state> st;
};

}  // namespace quillsum::database
