#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "common/hashes.h"

namespace quillsum::database {

// Connector/C's process-wide set-up; main() holds one before any thread
// starts.
class libraryScope {
 public:
  libraryScope();
  ~libraryScope();
  libraryScope(const libraryScope&) = delete;
  libraryScope& operator=(const libraryScope&) = delete;
};

// Per-thread clean-up of the client library; the first object of every
// thread that talks to the database.
class threadScope {
 public:
  threadScope() = default;
  ~threadScope();
  threadScope(const threadScope&) = delete;
  threadScope& operator=(const threadScope&) = delete;
};

// Where and as whom to connect; every other client setting is fixed.
struct poolOptions {
  std::string address;  // "host:port"; a bracketed IPv6 literal is allowed
  std::string user;
  std::string password;  // may be empty, and is then sent as empty
};

// The MySQL connection pool. Opening contacts nothing: connections are made
// on demand and leased for one call at a time. Safe for concurrent use.
class pool {
 public:
  static result<pool> open(const poolOptions& opts);

  // At most maxOpen connections exist and maxIdle are kept between calls;
  // a connection older than lifetime is closed instead of reused.
  void setLimits(int maxOpen, int maxIdle, std::chrono::nanoseconds lifetime);
  [[nodiscard]] result<void> ping(const context& ctx);
  // Closes the idle connections and refuses new leases.
  void close();

  struct state;
  std::shared_ptr<state> st;
};

// Reads candidate rows and applies the guarded update. Built once per run;
// never changed afterwards. Safe for concurrent use.
class store {
 public:
  // The next page of rows of the owner that lack a digest, in ascending id
  // order after cursor (from the start when absent); empty means done.
  result<std::vector<firmware>> loadBatch(const context& ctx,
                                          std::optional<std::int64_t> cursor,
                                          std::int64_t limit) const;
  // Writes the digests only if the row still holds exactly what was read;
  // true when one row changed, false when the row had moved on.
  result<bool> update(const context& ctx, const firmware& row,
                      const hashes& h) const;

  const std::string& updateSQL() const;

  struct state;
  std::shared_ptr<const state> st;
};

// Checks the shape of t_firmware and composes the guarded update.
result<store> newStore(const context& ctx, pool& db, std::string_view ownerID);

bool integerType(std::string_view dataType);

}  // namespace quillsum::database
