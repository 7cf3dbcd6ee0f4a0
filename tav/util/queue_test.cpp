/*
 * Checks the bounded queue's order, its waiting and its response to cancellation, using real
 * threads. Background contexts serve the tests that never cancel; the cancellation test makes its
 * own. Producers are joined before their results are checked.
 */
#include "tav/util/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tav::util {
namespace {

TEST(BoundedQueueTest, KeepsOrderAndBlocksProducersWhenFull) {
  BoundedQueue<int> q(2);
  auto ctx = Cancellation::Background();
  ASSERT_TRUE(q.Push(1, ctx));
  ASSERT_TRUE(q.Push(2, ctx));
  std::atomic<bool> third{false};
  std::thread producer([&] { third = q.Push(3, ctx); });
  EXPECT_EQ(q.Pop(ctx), 1);  // makes room for the waiting producer
  producer.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(q.Pop(ctx), 2);
  EXPECT_EQ(q.Pop(ctx), 3);
}

TEST(BoundedQueueTest, TryPushNeverWaits) {
  BoundedQueue<std::string> q(1);
  auto ctx = Cancellation::Background();
  std::string first = "first", second = "second";
  EXPECT_TRUE(q.TryPush(first));
  EXPECT_FALSE(q.TryPush(second));
  EXPECT_EQ(second, "second");  // left to the caller, to try again
  EXPECT_EQ(q.Pop(ctx), "first");
  EXPECT_TRUE(q.TryPush(second));
  EXPECT_EQ(q.Pop(ctx), "second");
}

TEST(BoundedQueueTest, CancellationReleasesWaitersAndDropsTheItem) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Cancellation::WithCancel(Cancellation::Background());
  ASSERT_TRUE(q.Push(1, ctx));
  std::atomic<int> results{0};
  // The queue is already full and nobody pops, so only cancellation can end this Push. It adds 1
  // for a refused item and 100 for a queued one. A cancel that comes before the wait gives the
  // same result.
  std::thread producer([&, c = ctx] { results += q.Push(2, c) ? 100 : 1; });
  // Derived from ctx, so cancelling ctx alone also stops the Pop below.
  auto [empty_ctx, cancel_consumer] = Cancellation::WithCancel(ctx);
  cancel(Error("stop"));
  producer.join();
  EXPECT_EQ(results.load(), 1);
  EXPECT_EQ(q.Pop(empty_ctx), std::nullopt);  // cancelled: queued items are not handed out
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueueTest, ConcurrentProducersAndConsumer) {
  BoundedQueue<int> q(4);
  auto ctx = Cancellation::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) q.Push(i, ctx);
    });
  }
  long sum = 0;
  // 4 producers times 500 items is exactly 2000 pops. They must come before the joins, since the
  // queue holds only 4 and the producers would wait forever.
  for (int i = 0; i < 2000; ++i) sum += *q.Pop(ctx);
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4L * (499 * 500 / 2));
}

}  // namespace
}  // namespace tav::util
