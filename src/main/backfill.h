#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "common/hashes.h"
#include "common/pacer.h"

namespace quillsum {

// Where backfill reads candidates and writes digests back; run fills it with
// database::store. The producer pages while every worker updates: safe for
// concurrent use.
class backfillStore {
 public:
  virtual ~backfillStore() = default;
  // The next page after cursor (from the start when absent), ascending by
  // id; empty means done.
  virtual result<std::vector<firmware>> loadBatch(
      const context& ctx, std::optional<std::int64_t> cursor,
      std::int64_t limit) const = 0;
  // True when the row changed, false when it had moved on since it was read.
  virtual result<bool> update(const context& ctx, const firmware& row,
                              const hashes& h) const = 0;
};

// Where backfill gets a row's digests; run fills it with
// download::downloader. Every worker hashes at once: safe for concurrent use.
class backfillDownloader {
 public:
  virtual ~backfillDownloader() = default;
  virtual result<hashes> hash(const context& ctx,
                              const firmware& row) const = 0;
  // The same, saying how many attempts it took (for the row's event); one
  // unless the downloader knows better.
  virtual result<hashes> hash(const context& ctx, const firmware& row,
                              int& attempts) const {
    attempts = 1;
    return hash(ctx, row);
  }
};

// Pages every candidate row in ascending id order on the calling thread and
// hands them to `workers` worker threads through a queue with room for
// `workers` records. Writes one line per handled row and a summary; returns
// only after every worker has ended. With pace, a worker of a run that is
// not a dry run waits for it before it takes each row.
[[nodiscard]] result<void> backfill(const context& parent,
                                    const backfillStore& st,
                                    const backfillDownloader& dl,
                                    std::int64_t workers,
                                    std::int64_t batchSize, bool dryRun,
                                    pacer* pace = nullptr);

}  // namespace quillsum
