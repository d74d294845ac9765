#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillsum {
namespace {

using namespace std::chrono_literals;

TEST(context, childFollowsParentButNotTheOtherWay) {
  context root;
  context a = root.child();
  context b = root.child();
  context grandchild = a.child();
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

TEST(context, childCreatedAfterCancelIsCanceled) {
  context root;
  root.cancel();
  EXPECT_TRUE(root.child().canceled());
}

TEST(context, sleepForEndsEarlyOnCancel) {
  context root;
  context c = root.child();
  const auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  EXPECT_FALSE(c.sleepFor(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(context, sleepForRunsItsTimeUncancelled) {
  context c;
  EXPECT_TRUE(c.sleepFor(10ms));
}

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
