/*
 * Exercises the queue's waiting, cancellation, closing and draining, first on small hand-made
 * cases and then with several producers and consumers at once.
 */
#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillsum {
namespace {

using namespace std::chrono_literals;

TEST(boundedQueue, pushWaitsForRoomUntilCanceled) {
  context root;
  context c = root.child();
  boundedQueue<int> q(1);
  ASSERT_TRUE(q.push(c, 1));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  // The single slot is taken, so this push can only end through the cancellation, which must reach
  // c from its parent root.
  EXPECT_FALSE(q.push(c, 2));
  EXPECT_EQ(q.pop(context{}), 1);
}

TEST(boundedQueue, cancellationWinsOverRoom) {
  context c;
  boundedQueue<int> q(2);
  c.cancel();
  EXPECT_FALSE(q.push(c, 1));
  // Without the close, a pop on an empty queue with a live context would wait forever.
  q.close();
  EXPECT_EQ(q.pop(context{}), std::nullopt) << "nothing was queued";
}

TEST(boundedQueue, closeDrainsThenEnds) {
  context c;
  boundedQueue<int> q(3);
  ASSERT_TRUE(q.push(c, 1));
  ASSERT_TRUE(q.push(c, 2));
  q.close();
  EXPECT_EQ(q.pop(c), 1);
  EXPECT_EQ(q.pop(c), 2);
  EXPECT_EQ(q.pop(c), std::nullopt);
  EXPECT_FALSE(q.push(c, 3));
}

TEST(boundedQueue, manyProducersAndConsumersLoseNothing) {
  context c;
  boundedQueue<int> q(4);
  std::atomic<long> sum{0};
  std::atomic<int> seen{0};
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 4; ++i) {
      consumers.emplace_back([&] {
        while (auto v = q.pop(c)) {
          sum += *v;
          ++seen;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(q.push(c, p * 1000 + i));
        });
      }
    }
    // The inner block has joined the producers, so no push can meet a closed queue; the close then
    // lets the consumers drain and leave their loops.
    q.close();
  }
  EXPECT_EQ(seen.load(), 3000);
  // The producers push 1 to 3000 once each, which adds up to 4501500.
  EXPECT_EQ(sum.load(), 3000L * 3001 / 2);
}

}  // namespace
}  // namespace quillsum
