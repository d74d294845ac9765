#pragma once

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
#include "database/mysql/connection_pool.h"

namespace quillsum::database {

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

  struct state;  // database/store_state.h

 private:
  friend result<store> newStore(const context& ctx, mysql::pool& db,
                                std::string_view ownerID);
  std::shared_ptr<const state> st;
};

// Checks the shape of t_firmware and composes the guarded update. Nothing
// is written. The store keeps a copy of db, which must stay open while the
// store is used.
result<store> newStore(const context& ctx, mysql::pool& db,
                       std::string_view ownerID);

}  // namespace quillsum::database
