/*
 * Keeps the latest status of each replica in a table that callers copy whole. The polling threads
 * read without the lock and take mu just to store a result. One shared context ends both their
 * reads and their pauses.
 */
#include "supervise/replica_watch.h"

#include "database/mysql/library_scope.h"

namespace quillsum::supervise {

namespace {

constexpr std::chrono::seconds readEvery{1};

}  // namespace

replicaWatch::replicaWatch(const std::vector<std::string>& replicas,
                           const login& who) {
  monitors.reserve(replicas.size());
  {
    mutexLock lock(mu);
    for (const std::string& r : replicas) {
      monitors.push_back(std::make_unique<database::mysql::replicaMonitor>(
          r, who.user, who.password));
      lasts.push_back({.replica = r, .status = std::nullopt});
    }
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    threads.emplace_back([this, i] { watch(i); });
  }
}

replicaWatch::~replicaWatch() {
  // The loops end on this cancel alone, so joining first would hang.
  ctx.cancel();
  threads.clear();  // joins
}

void replicaWatch::watch(std::size_t i) {
  const database::mysql::threadScope dbThread;
  do {
    result<database::mysql::replicaStatus> got = monitors[i]->read(ctx);
    // A read cut short by the cancel is dropped, not stored as a status.
    if (ctx.canceled()) return;
    {
      mutexLock lock(mu);
      lasts[i].status = std::move(got);
      lasts[i].at = clock::now();
    }
    changed.notify_all();
  } while (ctx.sleepFor(readEvery));
}

std::vector<replicaWatch::reading> replicaWatch::readings() const {
  mutexLock lock(mu);
  return lasts;
}

void replicaWatch::awaitFirst(std::chrono::milliseconds limit) const {
  mutexLock lock(mu);
  changed.wait_for(lock, limit, [&]() REQUIRES(mu) {
    // A failed read counts too, since status then holds its error; with no replicas the wait ends
    // at once.
    for (const reading& r : lasts) {
      if (!r.status) return false;
    }
    return true;
  });
}

}  // namespace quillsum::supervise
