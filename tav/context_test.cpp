/*
 * Exercises cancellation trees and subscriptions: how a cause travels down but not up, how often a
 * callback runs, and what happens when threads or lifetimes overlap.
 */
#include "tav/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tav {
namespace {

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto [parent, cancel_parent] = Cancellation::WithCancel(Cancellation::Background());
  auto [child, cancel_child] = Cancellation::WithCancel(parent);
  auto [grandchild, unused] = Cancellation::WithCancel(child);
  EXPECT_FALSE(grandchild->Cancelled());
  EXPECT_FALSE(grandchild->Cause().has_value());
  cancel_parent(Error("stopping"));
  EXPECT_TRUE(child->Cancelled());
  ASSERT_TRUE(grandchild->Cause().has_value());
  EXPECT_EQ(grandchild->Cause()->text(), "stopping");
  cancel_child(Error("later"));  // the first cause stays
  EXPECT_EQ(child->Cause()->text(), "stopping");
}

TEST(ContextTest, ChildCancelLeavesParentAlone) {
  auto [parent, cancel_parent] = Cancellation::WithCancel(Cancellation::Background());
  auto [child, cancel_child] = Cancellation::WithCancel(parent);
  cancel_child(Error("mine"));
  EXPECT_TRUE(child->Cancelled());
  EXPECT_FALSE(parent->Cancelled());
  EXPECT_FALSE(Cancellation::Background()->Cancelled());
}

TEST(ContextTest, CallbacksRunOnceAndUnsubscribe) {
  // A null parent gives a root context that can still be cancelled.
  auto [ctx, cancel] = Cancellation::WithCancel(nullptr);
  int calls = 0, dropped = 0;
  Subscription kept = ctx->OnCancel([&] { ++calls; });
  {
    // Destroyed at the end of this block, before the cancel, so its callback must not run.
    Subscription gone = ctx->OnCancel([&] { ++dropped; });
  }
  cancel(Error("x"));
  cancel(Error("y"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  Subscription after = ctx->OnCancel([&] { ++late; });  // already cancelled: at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Cancellation::WithCancel(nullptr);
  // Nothing has cancelled yet, so the wait ends by timeout and returns false.
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  std::thread t([c = cancel] { c(Error("done")); });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(30)));
  t.join();
}

TEST(ContextTest, ChildOutlivingItsParentIsSafe) {
  CancellationPtr child;
  {
    auto [parent, cancel] = Cancellation::WithCancel(nullptr);
    // The child holds its parent weakly: the parent dies with this block, which must neither
    // cancel the child nor leave it a dangling link.
    child = Cancellation::WithCancel(parent).first;
  }
  EXPECT_FALSE(child->Cancelled());
}

TEST(ContextTest, ConcurrentCancelAndSubscribe) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Cancellation::WithCancel(Cancellation::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    // Sized beforehand so that each thread assigns its own element and the vector never grows
    // under them.
    std::vector<Subscription> subs(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { subs[static_cast<size_t>(i)] = ctx->OnCancel([&] { ++calls; }); });
    }
    threads.emplace_back([c = cancel] { c(Error("race")); });
    for (auto& t : threads) t.join();
    // A callback registered before the cancel is run by Cancel, a later one at once by OnCancel.
    // With three early and one late, 3 + 1 is still 4, and the joins ensure that all have
    // finished.
    EXPECT_EQ(calls.load(), 4);
  }
}

}  // namespace
}  // namespace tav
