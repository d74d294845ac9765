#include "common/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillsum {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

double secondsSince(clock::time_point t) {
  return std::chrono::duration<double>(clock::now() - t).count();
}

// Rows and bytes taken by several threads at once come out at the cap: the
// first one at once, each later one a slot after the one before.
TEST(pacer, capsSpaceTakersEvenlyAcrossThreads) {
  struct testCase {
    const char* name;
    paceSettings settings;
    bool rows;  // else bytes, in pieces of pieceBytes
    int takes;
    std::int64_t pieceBytes;
    double wantSeconds;  // (takes - 1) slots
  };
  const testCase cases[] = {
      {"rows", {.rowsPerSecond = 40}, true, 41, 0, 1.0},
      {"bytes", {.bytesPerSecond = 400000}, false, 41, 10000, 1.0},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    pacer p;
    p.set(tc.settings);
    const context ctx;
    std::atomic<int> left{tc.takes};
    const clock::time_point began = clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          while (left.fetch_sub(1) > 0) {
            if (tc.rows) {
              ASSERT_TRUE(p.admitRow(ctx));
            } else {
              p.passBytes(ctx, tc.pieceBytes);
            }
          }
        });
      }
    }
    const double took = secondsSince(began);
    EXPECT_GE(took, tc.wantSeconds * 0.95);
    EXPECT_LT(took, tc.wantSeconds * 3);  // loose: a shared machine
  }
}

// An unpaced pacer lets everything through at once, and a hold never
// stops body bytes: a transfer that has begun always finishes.
TEST(pacer, offAndHoldLeaveTransfersAlone) {
  pacer p;
  const context ctx;
  const clock::time_point began = clock::now();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(p.admitRow(ctx));
  p.set({.hold = true});
  EXPECT_EQ(p.passBytes(ctx, 1 << 20), 0ns);
  EXPECT_LT(secondsSince(began), 1.0);
}

// A hold keeps every row from starting until it is lifted; lifting it, or
// lifting a cap, lets the waiting rows go at once.
TEST(pacer, changesReachWaitingRows) {
  struct testCase {
    const char* name;
    paceSettings first, then;
  };
  const testCase cases[] = {
      {"hold lifted", {.hold = true}, {}},
      {"cap lifted", {.rowsPerSecond = 0.01}, {}},
      {"cap raised", {.rowsPerSecond = 0.01}, {.rowsPerSecond = 1000}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    pacer p;
    p.set(tc.first);
    const context ctx;
    std::atomic<int> admitted{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
          if (p.admitRow(ctx)) admitted.fetch_add(1);
        });
      }
      std::this_thread::sleep_for(300ms);
      // A cap lets its first row through; a hold none.
      EXPECT_EQ(admitted.load(), tc.first.hold ? 0 : 1);
      p.set(tc.then);
    }
    EXPECT_EQ(admitted.load(), 3);
  }
  pacer p;
  p.set({.hold = true});
  const context ctx;
  std::jthread lift([&] {
    std::this_thread::sleep_for(200ms);
    p.set({});
  });
  ASSERT_TRUE(p.admitRow(ctx));
  EXPECT_GE(p.totals().held, 150ms);
}

// Cancellation ends every wait at once: the row is refused, the bytes
// pass (their transfer ends on the same cancellation).
TEST(pacer, cancellationEndsEveryWait) {
  struct testCase {
    const char* name;
    paceSettings settings;
    bool rows;
  };
  const testCase cases[] = {
      {"held row", {.hold = true}, true},
      {"capped row", {.rowsPerSecond = 0.001}, true},
      {"capped bytes", {.bytesPerSecond = 1}, false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    pacer p;
    p.set(tc.settings);
    const context ctx;
    // The first taker of a cap goes at once; the second is the one that
    // waits.
    if (!tc.settings.hold) {
      if (tc.rows) {
        ASSERT_TRUE(p.admitRow(ctx));
      } else {
        p.passBytes(ctx, 1000);
      }
    }
    std::jthread cancel([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    const clock::time_point began = clock::now();
    if (tc.rows) {
      EXPECT_FALSE(p.admitRow(ctx));
    } else {
      p.passBytes(ctx, 1000);
    }
    EXPECT_LT(secondsSince(began), 5.0);
  }
}

}  // namespace
}  // namespace quillsum
