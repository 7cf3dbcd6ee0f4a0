#include "tav/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tav {
namespace {

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto [parent, cancel_parent] = CancelContext::WithCancel(CancelContext::Background());
  auto [child, cancel_child] = CancelContext::WithCancel(parent);
  auto [grandchild, unused] = CancelContext::WithCancel(child);
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Cause().has_value());
  cancel_parent(Error("stopping"));
  EXPECT_TRUE(child->Done());
  ASSERT_TRUE(grandchild->Cause().has_value());
  EXPECT_EQ(grandchild->Cause()->text(), "stopping");
  cancel_child(Error("later"));  // the first cause stays
  EXPECT_EQ(child->Cause()->text(), "stopping");
}

TEST(ContextTest, ChildCancelLeavesParentAlone) {
  auto [parent, cancel_parent] = CancelContext::WithCancel(CancelContext::Background());
  auto [child, cancel_child] = CancelContext::WithCancel(parent);
  cancel_child(Error("mine"));
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(CancelContext::Background()->Done());
}

TEST(ContextTest, CallbacksRunOnceAndUnsubscribe) {
  auto [ctx, cancel] = CancelContext::WithCancel(nullptr);
  int calls = 0, dropped = 0;
  Subscription kept = ctx->OnCancel([&] { ++calls; });
  {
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
  auto [ctx, cancel] = CancelContext::WithCancel(nullptr);
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  std::thread t([c = cancel] { c(Error("done")); });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(30)));
  t.join();
}

TEST(ContextTest, ChildOutlivingItsParentIsSafe) {
  ContextPtr child;
  {
    auto [parent, cancel] = CancelContext::WithCancel(nullptr);
    child = CancelContext::WithCancel(parent).first;
  }
  EXPECT_FALSE(child->Done());
}

TEST(ContextTest, ConcurrentCancelAndSubscribe) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = CancelContext::WithCancel(CancelContext::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    std::vector<Subscription> subs(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { subs[static_cast<size_t>(i)] = ctx->OnCancel([&] { ++calls; }); });
    }
    threads.emplace_back([c = cancel] { c(Error("race")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 4);
  }
}

}  // namespace
}  // namespace tav
