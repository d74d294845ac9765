/*
 * Checks three behaviours: cancellation travels from parent to child but not back, sleepFor tells
 * a full wait from an interrupted one, and deadlineAfter clamps where plain addition would
 * overflow. The contexts are driven only through public calls. The deadline table passes its own
 * start points, so it needs no waiting.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "common/deadline.h"

namespace quillsum {
namespace {

using namespace std::chrono_literals;

TEST(context, childFollowsParentButNotTheOtherWay) {
  context root;
  context a = root.child();
  context b = root.child();
  context grandchild = a.child();
  // request_stop runs the registered callbacks before it returns, so the stop has already passed
  // through a to grandchild when the checks run; no waiting is needed.
  a.cancel();
  EXPECT_TRUE(a.canceled());
  EXPECT_TRUE(grandchild.canceled());
  EXPECT_FALSE(root.canceled());
  EXPECT_FALSE(b.canceled());
  root.cancel();
  EXPECT_TRUE(b.canceled());
  EXPECT_EQ(b.err().text(), "context canceled");
  EXPECT_TRUE(b.err().is(errorKind::canceled));
}

// Here child() registers its callback on a source that is already stopped, and the stop_callback
// constructor then runs it at once.
TEST(context, childCreatedAfterCancelIsCanceled) {
  context root;
  root.cancel();
  EXPECT_TRUE(root.child().canceled());
}

TEST(context, sleepForEndsEarlyOnCancel) {
  // Both waits outlast any test run, so only the cancellation can end them
  // (false); the largest must not wrap round and end at once (true) either.
  for (const std::chrono::nanoseconds wait :
       {std::chrono::nanoseconds(24h), std::chrono::nanoseconds::max()}) {
    SCOPED_TRACE(wait.count());
    context root;
    context c = root.child();
    // Declared after root, so it is destroyed first: the jthread joins at the end of each round,
    // while the root it captured by reference still exists.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      root.cancel();
    });
    EXPECT_FALSE(c.sleepFor(wait));
  }
}

TEST(deadlineAfter, saturatesInsteadOfWrapping) {
  using clock = std::chrono::steady_clock;
  using std::chrono::nanoseconds;
  struct testCase {
    std::string_view name;
    clock::time_point start;
    nanoseconds limit;
    clock::time_point want;
  };
  const clock::time_point now = clock::now();
  // With a nanosecond clock, 1 + (max - 1) is exactly max and does not overflow, while 2 + (max -
  // 1) does and is clamped to the same value. For -1 + min the step is negative, so the clamp goes
  // to min instead.
  const testCase cases[] = {
      {"ordinary", now, 10min, now + 10min},
      {"zero", now, 0s, now},
      {"largest limit", now, nanoseconds::max(), clock::time_point::max()},
      {"limit that just fits", clock::time_point(1ns), nanoseconds::max() - 1ns,
       clock::time_point::max()},
      {"one past the end", clock::time_point(2ns), nanoseconds::max() - 1ns,
       clock::time_point::max()},
      {"negative wraps to the first", clock::time_point(-1ns),
       nanoseconds::min(), clock::time_point::min()},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(deadlineAfter(tc.start, tc.limit), tc.want);
  }
}

TEST(context, sleepForRunsItsTimeUncancelled) {
  context c;
  EXPECT_TRUE(c.sleepFor(10ms));
}

// Destroying the parent requests no stop, so the child stays uncancelled and can still be
// cancelled by itself.
TEST(context, parentMayDieBeforeChild) {
  context c;
  {
    context parent;
    c = parent.child();
  }
  EXPECT_FALSE(c.canceled());
  c.cancel();
  EXPECT_TRUE(c.canceled());
}

}  // namespace
}  // namespace quillsum
