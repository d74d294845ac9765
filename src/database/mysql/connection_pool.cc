#include "database/mysql/connection_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "database/mysql/pool_state.h"
#include "database/mysql/session.h"

namespace quillsum::database::mysql {

namespace {

// A session whose call was cut short may still have a request half-written;
// shutting the socket first makes the goodbye that mysql_close sends fail at
// once instead of waiting on the peer.
void discard(std::unique_ptr<connection> c) {
  if (c && c->broken) abandon(*c);
}

}  // namespace

bool pool::state::expired(const connection& c) const {
  return lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - c.born >= lifetime;
}

result<session> pool::state::acquire(const context& ctx) {
  mutexLock lock(mu);
  for (;;) {
    if (closed) return fail("MySQL 连接池已关闭");
    if (ctx.canceled()) return std::unexpected(ctx.err());
    if (!idle.empty()) {
      std::unique_ptr<connection> c = std::move(idle.back());
      idle.pop_back();
      if (!expired(*c) && looksAlive(*c)) return session(this, std::move(c));
      --open;
      // Closing talks to the server; other callers must not wait on it.
      lock.unlock();
      c.reset();
      lock.lock();
      continue;
    }
    if (maxOpen <= 0 || open < maxOpen) {
      ++open;
      lock.unlock();
      result<std::unique_ptr<connection>> made =
          badAddress ? std::unexpected(*badAddress)
                     : mysql::connect(ctx, where);
      if (!made) {
        lock.lock();
        --open;
        freed.notify_one();
        return std::unexpected(made.error());
      }
      return session(this, std::move(*made));
    }
    bool ready = freed.wait(lock, ctx.token(), [&]() REQUIRES(mu) {
      return closed || !idle.empty() || open < maxOpen || maxOpen <= 0;
    });
    if (!ready) return std::unexpected(ctx.err());
  }
}

void pool::state::release(std::unique_ptr<connection> c) {
  mutexLock lock(mu);
  bool keep = !c->broken && !closed &&
              static_cast<int>(idle.size()) < maxIdleConnections &&
              !expired(*c);
  if (keep) {
    idle.push_back(std::move(c));
    freed.notify_one();
    return;
  }
  --open;
  freed.notify_one();
  // Closing talks to the server; other callers must not wait on it.
  lock.unlock();
  discard(std::move(c));
}

result<pool> pool::open(const poolOptions& opts) {
  pool p;
  p.st = std::make_shared<state>();
  result<mysqlAddress> where = parseAddress(opts.address);
  if (where) {
    p.st->where = std::move(*where);
  } else {
    p.st->badAddress = where.error();
  }
  p.st->where.user = opts.user;
  p.st->where.password = opts.password;
  p.st->where.tls = opts.tls;
  return p;
}

result<session> pool::acquire(const context& ctx) const {
  return st->acquire(ctx);
}

pool::sessionCounts pool::sessions() const {
  mutexLock lock(st->mu);
  return {.open = st->open, .idle = static_cast<int>(st->idle.size())};
}

// The sessions to close are moved out under the lock and closed after it is
// released: mysql_close says goodbye to the server, and every other caller
// of the pool would wait on that network write.
void pool::setLimits(int maxOpen, int maxIdleConnections,
                     std::chrono::nanoseconds lifetime) {
  std::vector<std::unique_ptr<connection>> surplus;
  {
    mutexLock lock(st->mu);
    st->maxOpen = maxOpen;
    st->maxIdleConnections = maxOpen > 0 && maxIdleConnections > maxOpen
                                 ? maxOpen
                                 : maxIdleConnections;
    st->lifetime = lifetime;
    while (static_cast<int>(st->idle.size()) >
           std::max(st->maxIdleConnections, 0)) {
      surplus.push_back(std::move(st->idle.back()));
      st->idle.pop_back();
      --st->open;
    }
    st->freed.notify_all();
  }
}

result<void> pool::ping(const context& ctx) { return st->ping(ctx); }

result<void> pool::state::ping(const context& ctx) {
  result<session> got = acquire(ctx);
  if (!got) return std::unexpected(got.error());
  connection& c = got->link();
  int failed = 0;
  result<void> done = drive(
      ctx, c, [&] { return mysql_ping_start(&failed, c.get()); },
      [&](int ready) { return mysql_ping_cont(&failed, c.get(), ready); });
  if (!done) return std::unexpected(done.error());
  if (failed != 0) return std::unexpected(clientError(c));
  return {};
}

// Like setLimits, closes the idle sessions only once the lock is released.
void pool::close() {
  if (!st) return;
  std::vector<std::unique_ptr<connection>> idle;
  {
    mutexLock lock(st->mu);
    st->closed = true;
    st->open -= static_cast<int>(st->idle.size());
    idle = std::move(st->idle);
    st->idle.clear();
    st->freed.notify_all();
  }
}

}  // namespace quillsum::database::mysql
