#include "supervise/replica_watch.h"

#include "database/library_scope.h"

namespace quillsum::supervise {

namespace {

constexpr std::chrono::seconds readEvery{1};

}  // namespace

replicaWatch::replicaWatch(const std::vector<std::string>& replicas,
                           const login& who) {
  slots.reserve(replicas.size());
  for (const std::string& r : replicas) {
    slots.push_back({.monitor = std::make_unique<database::replicaMonitor>(
                         r, who.user, who.password),
                     .last = {.replica = r, .status = std::nullopt}});
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    threads.emplace_back([this, i] { watch(i); });
  }
}

replicaWatch::~replicaWatch() {
  ctx.cancel();
  threads.clear();  // joins
}

void replicaWatch::watch(std::size_t i) {
  const database::threadScope dbThread;
  do {
    result<database::replicaStatus> got = slots[i].monitor->read(ctx);
    if (ctx.canceled()) return;
    {
      std::lock_guard lock(mu);
      slots[i].last.status = std::move(got);
      slots[i].last.at = clock::now();
    }
    changed.notify_all();
  } while (ctx.sleepFor(readEvery));
}

std::vector<replicaWatch::reading> replicaWatch::readings() const {
  std::lock_guard lock(mu);
  std::vector<reading> out;
  for (const slot& s : slots) out.push_back(s.last);
  return out;
}

void replicaWatch::awaitFirst(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  changed.wait_for(lock, limit, [&] {
    for (const slot& s : slots) {
      if (!s.last.status) return false;
    }
    return true;
  });
}

}  // namespace quillsum::supervise
