#include "main/backfill.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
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
#include "database/mysql/library_scope.h"
#include "main/events.h"

namespace quillsum {

namespace {

struct counters {
  std::atomic<std::int64_t> found{0};
  std::atomic<std::int64_t> updated{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> skipped{0};
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t)
      .count();
}

// f's result, or an exception it let out (short of memory, say) as an error:
// the row fails like any other instead of ending the process.
template <class F>
auto catching(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(exceptionError(e));
  }
}

// A paced worker waits before it takes its next row, so that a hold or a
// cap leaves the rows under way to finish and starts no others; a dry run
// reads no file and writes no row, and is not paced.
bool admitted(const context& ctx, pacer* pace, bool dryRun) {
  return pace == nullptr || dryRun || pace->admitRow(ctx);
}

void handleRows(const context& ctx, boundedQueue<firmware>& queue,
                const backfillStore& st, const backfillDownloader& dl,
                bool dryRun, pacer* pace, counters& n) {
  while (admitted(ctx, pace, dryRun)) {
    std::optional<firmware> row = queue.pop(ctx);
    if (!row) return;
    // Records still queued at cancellation are left for the next run.
    if (ctx.canceled()) return;
    if (dryRun) {
      logLine(fmt::format("候选 id={}", row->ID));
      sendRowEvent({.ID = row->ID, .outcome = "listed"});
      continue;
    }
    rowEvent ev{.ID = row->ID};
    const auto downloadStart = std::chrono::steady_clock::now();
    result<hashes> h =
        catching([&] { return dl.hash(ctx, *row, ev.attempts); });
    ev.downloadSeconds = secondsSince(downloadStart);
    if (!h) {
      n.failed.fetch_add(1);
      logLine(
          fmt::format("失败 id={} 下载/计算: {}", row->ID, h.error().text()));
      ev.outcome = "failed";
      ev.stage = "download";
      ev.failure = &h.error();
      sendRowEvent(ev);
      continue;
    }
    ev.bytes = h->Size;
    const auto updateStart = std::chrono::steady_clock::now();
    result<bool> changed = catching([&] { return st.update(ctx, *row, *h); });
    ev.updateSeconds = secondsSince(updateStart);
    if (!changed) {
      n.failed.fetch_add(1);
      logLine(
          fmt::format("失败 id={} 回填: {}", row->ID, changed.error().text()));
      ev.outcome = "failed";
      ev.stage = "update";
      ev.failure = &changed.error();
      sendRowEvent(ev);
      continue;
    }
    if (*changed) {
      n.updated.fetch_add(1);
      logLine(fmt::format("完成 id={} bytes={}", row->ID, h->Size));
      ev.outcome = "updated";
    } else {
      // Zero changed rows: someone else changed, completed or deleted the
      // row after we read it. Not a failure.
      n.skipped.fetch_add(1);
      logLine(fmt::format("跳过 id={} 记录已变更、已补齐或已删除", row->ID));
      ev.outcome = "skipped";
    }
    sendRowEvent(ev);
  }
}

void worker(const context& ctx, boundedQueue<firmware>& queue,
            const backfillStore& st, const backfillDownloader& dl, bool dryRun,
            pacer* pace, counters& n) {
  database::mysql::threadScope dbThread;
  try {
    handleRows(ctx, queue, st, dl, dryRun, pace, n);
  } catch (...) {
    // Only building a log line is left that can throw (short of memory):
    // stopping the run beats ending the process.
    ctx.cancel();
  }
}

// Closes the queue when the producer leaves its block, by any way, before
// the pool joins the workers: a worker waiting on an empty queue would
// otherwise wait forever. Leaving by an exception also cancels the run.
class closeOnExit {
 public:
  closeOnExit(boundedQueue<firmware>& q, const context& c) : queue(q), ctx(c) {}
  ~closeOnExit() {
    if (std::uncaught_exceptions() > unwinding) ctx.cancel();
    queue.close();
  }
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;

 private:
  boundedQueue<firmware>& queue;
  const context& ctx;
  const int unwinding = std::uncaught_exceptions();
};

// Cancels the run's context when backfill returns, by any way.
struct cancelOnExit {
  const context& ctx;
  ~cancelOnExit() { ctx.cancel(); }
};

// Pages candidates into the queue from the lowest id upward until a page
// comes back empty or the run is cancelled. A failed read cancels the run at
// once, so that running downloads and updates abort, and is the error.
[[nodiscard]] result<void> feed(const context& ctx, const backfillStore& st,
                                boundedQueue<firmware>& queue,
                                std::int64_t batchSize, counters& n) {
  std::optional<std::int64_t> cursor;
  for (;;) {
    result<std::vector<firmware>> page = st.loadBatch(ctx, cursor, batchSize);
    if (!page) {
      ctx.cancel();
      return std::unexpected(error::wrap("读取待处理记录", page.error()));
    }
    if (page->empty()) return {};
    // Before the rows go out: a reader knows of them before their outcomes.
    sendPageEvent(static_cast<std::int64_t>(page->size()), page->back().ID,
                  n.found.load() + static_cast<std::int64_t>(page->size()));
    for (const firmware& row : *page) {
      if (!queue.push(ctx, row)) return {};
      n.found.fetch_add(1);
    }
    cursor = page->back().ID;
  }
}

// Linux gives every thread an id below this (PID_MAX_LIMIT), so no process
// ever holds more threads; a larger count is refused before anything is
// allocated for it.
constexpr std::int64_t maxThreads = 4194304;

// Starts the workers; an error when the machine cannot start them all, in
// which case the ones already running are told to stop.
template <class Work>
[[nodiscard]] result<void> startWorkers(const context& ctx,
                                        std::vector<std::jthread>& pool,
                                        std::int64_t workers, Work work) {
  if (workers > maxThreads) {
    return fail(fmt::format("启动工作线程 1/{}: 系统最多容纳 {} 个线程",
                            workers, maxThreads));
  }
  std::int64_t started = 0;
  try {
    pool.reserve(static_cast<std::size_t>(workers));
    for (; started < workers; ++started) pool.emplace_back(work);
    return {};
  } catch (const std::system_error& e) {
    ctx.cancel();
    return fail(
        fmt::format("启动工作线程 {}/{}: {}", started + 1, workers, e.what()));
  } catch (const std::exception& e) {
    // Too little memory for the threads' records or stacks.
    ctx.cancel();
    return fail(fmt::format("启动工作线程 {}/{}: {}", started + 1, workers,
                            exceptionError(e).text()));
  }
}

}  // namespace

result<void> backfill(const context& parent, const backfillStore& st,
                      const backfillDownloader& dl, std::int64_t workers,
                      std::int64_t batchSize, bool dryRun, pacer* pace) {
  const context ctx = parent.child();
  const cancelOnExit cancelRun{ctx};
  counters n;
  boundedQueue<firmware> queue(static_cast<std::size_t>(workers));
  std::optional<error> feedErr;
  {
    std::vector<std::jthread> pool;
    // After the pool, so that it runs before the pool joins the workers.
    const closeOnExit closeQueue(queue, ctx);
    // Too many threads for this machine: the ones already running stop, and
    // the run reports it like a failed start, with nothing handled.
    if (result<void> started =
            startWorkers(ctx, pool, workers,
                         [&] { worker(ctx, queue, st, dl, dryRun, pace, n); });
        !started) {
      feedErr = started.error();
    }
    try {
      if (!feedErr) {
        if (result<void> fed = feed(ctx, st, queue, batchSize, n); !fed) {
          feedErr = fed.error();
        }
      }
    } catch (const std::exception& e) {
      // Short of memory for a page or a record: stop like a failed read.
      ctx.cancel();
      feedErr = error::wrap("读取待处理记录", exceptionError(e));
    }
  }  // joins every worker

  logLine(fmt::format("汇总 dry_run={} 候选={} 已更新={} 失败={} 跳过={}",
                      boolText(dryRun), n.found.load(), n.updated.load(),
                      n.failed.load(), n.skipped.load()));
  sendSummaryEvent(dryRun, n.found.load(), n.updated.load(), n.failed.load(),
                   n.skipped.load());

  result<void> outcome;
  if (feedErr) {
    outcome = std::unexpected(*feedErr);
  } else if (ctx.canceled()) {
    outcome = std::unexpected(ctx.err());
  } else if (const std::int64_t failed = n.failed.load(); failed > 0) {
    outcome = std::unexpected(error::make(
        fmt::format(
            "{} 条记录失败；排除原因后重新运行即可处理仍缺失哈希的记录", failed),
        errorKind::rowsFailed));
  }
  return outcome;
}

}  // namespace quillsum
