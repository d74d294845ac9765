#include "main/backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "testing/stderr_capture.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;
using testing::stderrCapture;

// The real store and downloader are exercised end to end against MariaDB and
// the platform stand-in; these fakes only stage what those cannot produce on
// demand: a page read failing at one exact page, blocking until the run is
// cancelled, or running out of memory.
struct fakeStore : backfillStore {
  enum class failure { error, block, exhausted };
  fakeStore(std::int64_t n, int failPage = 0, failure how = failure::error)
      : rows(n), failOnPage(failPage), failAs(how) {}
  std::int64_t rows;  // candidates 1..rows
  int failOnPage;     // 1-based; 0 never
  failure failAs;
  mutable std::atomic<int> pages{0};
  mutable mutex mu;
  mutable std::vector<std::int64_t> updatedIDs GUARDED_BY(mu);

  std::vector<std::int64_t> updated() const EXCLUDES(mu) {
    mutexLock lock(mu);
    return updatedIDs;
  }

  result<std::vector<firmware>> loadBatch(const context& ctx,
                                          std::optional<std::int64_t> cursor,
                                          std::int64_t limit) const override {
    const int page = ++pages;
    if (page == failOnPage) {
      if (failAs == failure::block) {
        ctx.sleepFor(30s);
        return std::unexpected(ctx.err());
      }
      if (failAs == failure::exhausted) throw std::bad_alloc();
      return fail("server has gone away");
    }
    std::vector<firmware> out;
    for (std::int64_t id = cursor.value_or(0) + 1;
         id <= rows && static_cast<std::int64_t>(out.size()) < limit; ++id) {
      firmware row;
      row.ID = id;
      out.push_back(row);
    }
    return out;
  }

  result<bool> update(const context& ctx, const firmware& row,
                      const hashes&) const override {
    if (ctx.canceled()) return std::unexpected(ctx.err());
    mutexLock lock(mu);
    updatedIDs.push_back(row.ID);
    return true;
  }
};

struct fakeDownloader : backfillDownloader {
  fakeDownloader(std::chrono::milliseconds d = {}, std::int64_t exhausted = 0)
      : delay(d), exhaustedOn(exhausted) {}
  std::chrono::milliseconds delay;
  std::int64_t exhaustedOn;  // the row whose hashing runs out of memory
  result<hashes> hash(const context& ctx, const firmware& row) const override {
    if (row.ID == exhaustedOn) throw std::bad_alloc();
    if (!ctx.sleepFor(delay)) return std::unexpected(ctx.err());
    hashes h;
    h.Size = 1;
    return h;
  }
};

std::string summaryOf(const std::string& log) {
  const std::size_t at = log.find("汇总 ");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

// Cancels root from another thread after a while, as a signal would.
std::jthread cancelAfter(context& root, std::chrono::milliseconds wait) {
  return std::jthread([&root, wait] {
    std::this_thread::sleep_for(wait);
    root.cancel();
  });
}

TEST(backfill, pageReadFailureEndsRunWithWrappedError) {
  fakeStore st(10, 3);
  fakeDownloader dl;
  stderrCapture capture;
  result<void> got = backfill(context{}, st, dl, 2, 2, false);
  const std::string log = capture.text();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "读取待处理记录: server has gone away");
  EXPECT_EQ(st.pages.load(), 3);
  // The summary is written before the result is returned, and no row of
  // the fourth page or later was ever queued.
  EXPECT_NE(summaryOf(log).find("dry_run=false 候选=4 "), std::string::npos)
      << log;
}

TEST(backfill, cancellationInsidePageReadReportsThePageRead) {
  fakeStore st(5, 2, fakeStore::failure::block);
  fakeDownloader dl;
  context root;
  const std::jthread signal = cancelAfter(root, 100ms);
  stderrCapture capture;
  result<void> got = backfill(root, st, dl, 1, 5, false);
  capture.text();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "读取待处理记录: context canceled");
  EXPECT_TRUE(got.error().is(errorKind::canceled));
}

TEST(backfill, cancellationWhileWorkingReportsTheContext) {
  fakeStore st(50);
  fakeDownloader dl(20ms);
  context root;
  const std::jthread signal = cancelAfter(root, 100ms);
  stderrCapture capture;
  result<void> got = backfill(root, st, dl, 3, 10, false);
  const std::string log = capture.text();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_NE(summaryOf(log), "");
  EXPECT_LT(st.updated().size(), 50u);
}

TEST(backfill, manyWorkersHandleEveryRowOnce) {
  fakeStore st(500);
  fakeDownloader dl;
  stderrCapture capture;
  ASSERT_TRUE(backfill(context{}, st, dl, 8, 7, false).has_value());
  const std::string log = capture.text();
  EXPECT_EQ(summaryOf(log),
            "汇总 dry_run=false 候选=500 已更新=500 失败=0 跳过=0");
  std::vector<std::int64_t> ids = st.updated();
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 500u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
  }
}

// Before the producer learnt to close the queue on every way out, an
// exception left it joining workers that waited on the queue for ever; the
// watchdog bounds such a run by cancelling it.
class watchdog {
 public:
  explicit watchdog(const context& run)
      : thread([this, run] {
          if (done.sleepFor(60s)) run.cancel();
        }) {}
  ~watchdog() { done.cancel(); }

 private:
  context done;
  std::jthread thread;
};

TEST(backfill, runningOutOfMemoryWhilePagingEndsLikeAFailedRead) {
  fakeStore st(10, 2, fakeStore::failure::exhausted);
  fakeDownloader dl;
  context root;
  const watchdog bound(root);
  stderrCapture capture;
  result<void> got;
  EXPECT_NO_THROW(got = backfill(root, st, dl, 3, 4, false));
  const std::string log = capture.text();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "读取待处理记录: 内存不足");
  EXPECT_FALSE(root.canceled()) << "ended by the watchdog";
  EXPECT_NE(summaryOf(log).find("dry_run=false 候选=4 "), std::string::npos)
      << log;
}

TEST(backfill, runningOutOfMemoryOnARowFailsThatRowOnly) {
  fakeStore st(3);
  fakeDownloader dl(0ms, 2);
  stderrCapture capture;
  result<void> got = backfill(context{}, st, dl, 2, 10, false);
  const std::string log = capture.text();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "1 条记录失败；排除原因后重新运行即可处理仍缺失哈希的记录");
  EXPECT_NE(log.find(" 失败 id=2 下载/计算: 内存不足\n"), std::string::npos)
      << log;
  EXPECT_EQ(summaryOf(log), "汇总 dry_run=false 候选=3 已更新=2 失败=1 跳过=0");
}

// Counts no machine can start end the run with a clear error before any row
// is read, and before anything is allocated for them.
TEST(backfill, workerCountTooLargeToStartIsAnError) {
  struct testCase {
    std::int64_t workers;
    bool dryRun;
    std::string_view want;
  };
  const testCase cases[] = {
      {INT64_MAX, false,
       "启动工作线程 1/9223372036854775807: 系统最多容纳 4194304 个线程"},
      {INT64_MAX, true,
       "启动工作线程 1/9223372036854775807: 系统最多容纳 4194304 个线程"},
      {2147483648, false,
       "启动工作线程 1/2147483648: 系统最多容纳 4194304 个线程"},
      {4194305, true, "启动工作线程 1/4194305: 系统最多容纳 4194304 个线程"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.workers);
    fakeStore st(3);
    fakeDownloader dl;
    stderrCapture capture;
    result<void> got;
    EXPECT_NO_THROW(got =
                        backfill(context{}, st, dl, tc.workers, 10, tc.dryRun));
    const std::string log = capture.text();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), tc.want);
    EXPECT_EQ(st.pages.load(), 0);
    EXPECT_NE(summaryOf(log).find(" 候选=0 已更新=0 失败=0 跳过=0"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace quillsum
