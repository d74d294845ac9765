/*
 * Builds what one backfill needs, in order of dependence: connection pool, store, HTTP client,
 * downloader; then it hands them to backfill through two thin adapters. Each step that fails
 * returns at once, and the destructors release what was opened so far in reverse order. The start
 * event goes out before any of this, so a run that cannot connect has still announced itself.
 */
#include "main/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "common/hashes.h"
#include "database/store.h"
#include "download/downloader.h"
#include "common/version.h"
#include "main/backfill.h"
#include "main/events.h"

namespace quillsum {

namespace {

// Releases the pool when run returns, after everything that uses it.
struct poolCloser {
  // A reference, so the guard has to be declared after the pool and be destroyed before it.
  database::mysql::pool& db;
  ~poolCloser() { db.close(); }
};

// Idle keep-alive connections go before the pool does.
struct idleCloser {
  download::httpClient& client;
  ~idleCloser() { client.closeIdleConnections(); }
};

// The pipeline's two collaborators, filled with the real store and
// downloader.
class storeFace final : public backfillStore {
 public:
  // Keeps a reference only; the store must outlive the adapter.
  explicit storeFace(const database::store& s) : st(s) {}
  result<std::vector<firmware>> loadBatch(const context& ctx,
                                          std::optional<std::int64_t> cursor,
                                          std::int64_t limit) const override {
    return st.loadBatch(ctx, cursor, limit);
  }
  result<bool> update(const context& ctx, const firmware& row,
                      const hashes& h) const override {
    return st.update(ctx, row, h);
  }

 private:
  const database::store& st;
};

class downloaderFace final : public backfillDownloader {
 public:
  explicit downloaderFace(const download::downloader& d) : dl(d) {}
  result<hashes> hash(const context& ctx, const firmware& row) const override {
    return dl.hash(ctx, row);
  }
  // Passes the caller's counter straight through, so the downloader's count reaches the pipeline.
  result<hashes> hash(const context& ctx, const firmware& row,
                      int& attempts) const override {
    return dl.hash(ctx, row, attempts);
  }

 private:
  const download::downloader& dl;
};

// Applies an upper bound only: 8 stays 8, while 3000000000 becomes 2147483647 with a 32-bit int.
int clampToInt(std::int64_t v) {
  return static_cast<int>(
      std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
}

}  // namespace

void sendStartEvent(const config& cfg) {
  if (!eventsWanted()) return;
  try {
    sendEvent(channelObject("start")
                  .text("version", programVersion())
                  .integer("pid", ::getpid())
                  .text("owner_id", cfg.ownerID)
                  .integer("workers", cfg.workers)
                  .integer("batch_size", cfg.batchSize)
                  .boolean("dry_run", cfg.dryRun));
  } catch (...) {
    // Short of memory for the event: the run matters, the event does not.
  }
}

result<void> run(const context& ctx, const config& cfg, pacer* pace) {
  sendStartEvent(cfg);
  result<database::mysql::pool> db =
      database::mysql::pool::open({.address = cfg.mysqlURL,
                                   .user = cfg.mysqlUser,
                                   .password = cfg.mysqlPassword,
                                   .tls = cfg.databaseTLS});
  if (!db) return fail(db.error());
  // Declared before the store and the client, so it closes the pool after both are gone, on the
  // early returns below as well.
  poolCloser closeDB{*db};

  // The producer holds one connection while every worker updates; clamped
  // first, since workers + 1 does not fit for the largest count.
  const int connections = clampToInt(clampToInt(cfg.workers) + std::int64_t{1});
  db->setLimits(connections, connections, std::chrono::minutes(5));

  // Ends the run here, with a message naming the connection step, before newStore uses the
  // database.
  if (result<void> pinged = db->ping(ctx); !pinged) {
    return std::unexpected(error::wrap("连接 MySQL", pinged.error()));
  }

  result<database::store> st = database::newStore(ctx, *db, cfg.ownerID);
  if (!st) return fail(st.error());

  // pace may be null, which is how an unpaced run arrives here.
  result<download::httpClient> client = download::httpClient::make(
      {.insecure = cfg.insecure,
       .requestTimeout = cfg.requestTimeout,
       .maxIdleConnections = clampToInt(cfg.workers),
       .pace = pace});
  if (!client) return fail(client.error());
  // Declared after client, so the idle connections are closed while the client still exists.
  idleCloser closeIdle{*client};

  const download::downloader dl({.apiURL = cfg.apiURL,
                                 .accessKey = cfg.accessKey,
                                 .secretKey = cfg.secretKey,
                                 .owner = cfg.authOwner,
                                 .workers = clampToInt(cfg.workers)},
                                *client);
  // Both adapters are temporaries that live until backfill has returned, and the store and
  // downloader they refer to outlive them. The result is built before the guards above run.
  return backfill(ctx, storeFace(*st), downloaderFace(dl), cfg.workers,
                  cfg.batchSize, cfg.dryRun, pace);
}

}  // namespace quillsum
