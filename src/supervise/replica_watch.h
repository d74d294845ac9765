#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "database/mysql/replica_status.h"

namespace quillsum::supervise {

// Reads each named replica's replication status once a second, every
// replica on a thread of its own with a connection of its own, so that one
// that hangs holds up neither the others nor the supervisor's loop. Stops
// (ending any read under way at once) when it goes. Safe for concurrent
// use.
class replicaWatch {
 public:
  using clock = std::chrono::steady_clock;

  struct login {
    std::string user, password;
  };
  replicaWatch(const std::vector<std::string>& replicas, const login& who);
  ~replicaWatch();
  replicaWatch(const replicaWatch&) = delete;
  replicaWatch& operator=(const replicaWatch&) = delete;

  // The last reading of one replica and when it ended; no reading yet
  // before the first one ends.
  struct reading {
    std::string replica;
    std::optional<result<database::mysql::replicaStatus>> status;
    clock::time_point at{};
  };
  std::vector<reading> readings() const;
  // Waits until every replica has been read once, at most limit.
  void awaitFirst(std::chrono::milliseconds limit) const;

 private:
  void watch(std::size_t i);

  const context ctx;
  mutable mutex mu;
  mutable std::condition_variable_any changed;
  // One of each per replica, in the order given; monitors[i] is its
  // thread's alone.
  std::vector<std::unique_ptr<database::mysql::replicaMonitor>> monitors;
  std::vector<reading> lasts GUARDED_BY(mu);
  std::vector<std::jthread> threads;  // last: they go first
};

}  // namespace quillsum::supervise
