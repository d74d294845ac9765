#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"
#include "common/firmware.h"
#include "common/format.h"
#include "common/hashes.h"
#include "common/log.h"
#include "database/store.h"
#include "download/downloader.h"

namespace quillsum {

namespace backfillDetail {

struct counters {
  std::atomic<std::int64_t> found{0};
  std::atomic<std::int64_t> updated{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> skipped{0};
};

template <class Store, class Downloader>
void worker(const context& ctx, boundedQueue<firmware>& queue, const Store& st,
            const Downloader& dl, bool dryRun, counters& n) {
  database::threadScope dbThread;
  while (std::optional<firmware> row = queue.pop(ctx)) {
    // Records still queued at cancellation are left for the next run.
    if (ctx.canceled()) return;
    if (dryRun) {
      logLine(fmt::format("候选 id={}", row->ID));
      continue;
    }
    result<hashes> h = dl.hash(ctx, *row);
    if (!h) {
      n.failed.fetch_add(1);
      logLine(
          fmt::format("失败 id={} 下载/计算: {}", row->ID, h.error().text()));
      continue;
    }
    result<bool> changed = st.update(ctx, *row, *h);
    if (!changed) {
      n.failed.fetch_add(1);
      logLine(
          fmt::format("失败 id={} 回填: {}", row->ID, changed.error().text()));
      continue;
    }
    if (*changed) {
      n.updated.fetch_add(1);
      logLine(fmt::format("完成 id={} bytes={}", row->ID, h->Size));
    } else {
      // Zero changed rows: someone else changed, completed or deleted the
      // row after we read it. Not a failure.
      n.skipped.fetch_add(1);
      logLine(fmt::format("跳过 id={} 记录已变更、已补齐或已删除", row->ID));
    }
  }
}

}  // namespace backfillDetail

// Pages every candidate row in ascending id order on the calling thread and
// hands them to `workers` worker threads through a queue with room for
// `workers` records. Writes one line per handled row and a summary; returns
// only after every worker has ended. Generic so that a page-read failure at
// an exact moment can be staged in a test; run uses the real store and
// downloader.
template <class Store, class Downloader>
[[nodiscard]] result<void> backfill(const context& parent, const Store& st,
                                    const Downloader& dl, std::int64_t workers,
                                    std::int64_t batchSize, bool dryRun) {
  const context ctx = parent.child();
  backfillDetail::counters n;
  boundedQueue<firmware> queue(static_cast<std::size_t>(workers));
  std::optional<error> feedErr;
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (std::int64_t i = 0; i < workers; ++i) {
      try {
        pool.emplace_back(
            [&] { backfillDetail::worker(ctx, queue, st, dl, dryRun, n); });
      } catch (const std::system_error& e) {
        // Too many threads for this machine: stop the ones already running
        // and report it like a failed start, with nothing handled.
        feedErr = error::make(
            fmt::format("启动工作线程 {}/{}: {}", i + 1, workers, e.what()));
        ctx.cancel();
        break;
      }
    }

    std::optional<std::int64_t> cursor;
    while (!feedErr) {
      result<std::vector<firmware>> page = st.loadBatch(ctx, cursor, batchSize);
      if (!page) {
        // Abort running downloads and updates at once; the page error is
        // what the run reports.
        ctx.cancel();
        feedErr = error::wrap("读取待处理记录", page.error());
        break;
      }
      if (page->empty()) break;
      bool canceled = false;
      for (const firmware& row : *page) {
        if (!queue.push(ctx, row)) {
          canceled = true;
          break;
        }
        n.found.fetch_add(1);
      }
      if (canceled) break;
      cursor = page->back().ID;
    }
    queue.close();
  }  // joins every worker

  logLine(fmt::format("汇总 dry_run={} 候选={} 已更新={} 失败={} 跳过={}",
                      boolText(dryRun), n.found.load(), n.updated.load(),
                      n.failed.load(), n.skipped.load()));

  result<void> outcome;
  if (feedErr) {
    outcome = std::unexpected(*feedErr);
  } else if (ctx.canceled()) {
    outcome = std::unexpected(ctx.err());
  } else if (const std::int64_t failed = n.failed.load(); failed > 0) {
    outcome = fail(fmt::format(
        "{} 条记录失败；排除原因后重新运行即可处理仍缺失哈希的记录", failed));
  }
  ctx.cancel();
  return outcome;
}

}  // namespace quillsum
