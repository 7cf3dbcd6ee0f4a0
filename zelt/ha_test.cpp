#include "zelt/ha.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "tav/fence.h"
#include "testing/redis.h"
#include "zelt/store/writer.h"
#include "testing/testing.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using Clock = LeaseKeeper::Clock;

// A keeper on a clock the test moves; fencing is recorded, not fatal.
class LeaseKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
    ASSERT_TRUE(redis_.Start());
    client_ = std::make_unique<store::Client>(testkit::At(redis_.address()));
  }
  void TearDown() override { tav::fence::Lift(); }

  std::unique_ptr<LeaseKeeper> Keeper() {
    LeaseKeeperOptions o;
    o.key = "lease";
    o.now = [this] { return now_; };
    o.acquireEvery = 20ms;
    o.onFenced = [this](const std::string& reason) { fenced_ = reason; };
    config::Ha cfg;
    cfg.Enabled = true;
    return std::make_unique<LeaseKeeper>(*client_, cfg, o);
  }
  bool OpenAt(std::chrono::milliseconds at) { return tav::fence::Open(start_ + at); }

  testkit::RedisServer redis_;
  std::unique_ptr<store::Client> client_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;
  std::string fenced_;
};

// The process may speak until its last renewal sent plus the time to live,
// less the margin (5 s - 1 s), and not a moment after.
TEST_F(LeaseKeeperTest, EachRenewalMovesTheSelfFenceDeadline) {
  auto keeper = Keeper();
  ASSERT_EQ(keeper->Acquire(tav::Cancellation::Background()).value(), 1);
  EXPECT_TRUE(OpenAt(3999ms));
  EXPECT_FALSE(OpenAt(4000ms));
  now_ = start_ + 2s;
  ASSERT_TRUE(keeper->RenewOnce());
  EXPECT_TRUE(OpenAt(5999ms));
  EXPECT_FALSE(OpenAt(6000ms));
  EXPECT_EQ(fenced_, "");
}

// Renewals that fail keep the process speaking until the deadline; the
// first one after it fences.
TEST_F(LeaseKeeperTest, AStoreThatDoesNotAnswerFencesAtTheDeadline) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Acquire(tav::Cancellation::Background()));
  redis_.Stop();
  now_ = start_ + 1s;
  EXPECT_TRUE(keeper->RenewOnce());
  EXPECT_EQ(fenced_, "");
  EXPECT_TRUE(OpenAt(3999ms)) << "the failed renewal moved nothing";
  now_ = start_ + 4s;
  EXPECT_FALSE(keeper->RenewOnce());
  EXPECT_NE(fenced_.find("not renewed in time"), std::string::npos) << fenced_;
  EXPECT_FALSE(tav::fence::Open(start_)) << "fenced means closed at once";
}

// Another holder with the lease (this one expired unseen): fenced at the
// next renewal, whatever the deadline says.
TEST_F(LeaseKeeperTest, ALeaseTakenByAnotherFencesAtOnce) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Acquire(tav::Cancellation::Background()));
  ASSERT_EQ(testkit::Raw(redis_.address(), {"SET", "lease", "someone else"}), "OK");
  EXPECT_FALSE(keeper->RenewOnce());
  EXPECT_NE(fenced_.find("held by another instance"), std::string::npos) << fenced_;
  EXPECT_FALSE(tav::fence::Open(start_));
}

// A standby waits while the lease is held, stops when told to, and takes
// the next epoch once the holder gives the lease up.
TEST_F(LeaseKeeperTest, AStandbyWaitsForTheLease) {
  auto active = Keeper();
  ASSERT_EQ(active->Acquire(tav::Cancellation::Background()).value(), 1);

  auto [stopped, stop] = tav::Cancellation::WithCancel(tav::Cancellation::Background());
  auto standby = Keeper();
  auto waited = std::async(std::launch::async, [&, ctx = stopped] { return standby->Acquire(ctx); });
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  stop(tav::Error("stop"));
  EXPECT_FALSE(waited.get());

  auto next = Keeper();
  auto taken = std::async(std::launch::async, [&] { return next->Acquire(tav::Cancellation::Background()); });
  EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout);
  active->Release();
  EXPECT_EQ(taken.get().value(), 2);
}

// Writes guarded by a lease land only while its holder holds it.
TEST_F(LeaseKeeperTest, GuardedWritesAreRefusedOnceTheLeaseIsLost) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Acquire(tav::Cancellation::Background()));
  const store::Guard held = keeper->WriteGuard();
  const store::Guard other{held.leaseKey, "an old holder"};
  struct Case {
    const char* what;
    const store::Guard* guard;
    bool del;
    bool fenced;
  };
  const Case cases[] = {
      {"holder writes", &held, false, false},
      {"other writes", &other, false, true},
      {"other deletes", &other, true, true},
      {"holder deletes", &held, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fenced) testkit::Raw(redis_.address(), {"HSET", "k", "f", "kept"});
    store::Batch batch;
    if (c.del) {
      batch.Del(*c.guard, "k");
    } else {
      batch.HSet(*c.guard, "k", {{"f", "written"}});
    }
    auto replies = client_->Pipeline(batch);
    ASSERT_TRUE(replies);
    EXPECT_EQ((*replies)[0].IsFenced(), c.fenced) << (*replies)[0].text;
    EXPECT_EQ((*replies)[0].IsError(), c.fenced);
    const std::string value = testkit::Raw(redis_.address(), {"HGET", "k", "f"});
    const char* expected = c.fenced ? "kept" : c.del ? "(nil)" : "written";
    EXPECT_EQ(value, expected);
  }
}

// Past the deadline the lease may be another's unseen: a guarded write is
// not even sent, while what is not guarded (the lease's own calls) goes.
TEST_F(LeaseKeeperTest, PastTheDeadlineAGuardedWriteIsNotSent) {
  auto keeper = Keeper();
  ASSERT_TRUE(keeper->Acquire(tav::Cancellation::Background()));
  tav::fence::Until(Clock::now() - 1ms);
  store::Batch guarded;
  guarded.HSet(keeper->WriteGuard(), "k", {{"f", "v"}});
  auto refused = client_->Pipeline(guarded);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("fenced"), std::string::npos) << refused.error().text();
  EXPECT_EQ(testkit::Raw(redis_.address(), {"EXISTS", "k"}), "0");
  store::Batch plain;
  plain.HSet("k", {{"f", "v"}});
  EXPECT_TRUE(client_->Pipeline(plain));
  guarded.Clear();
  guarded.HSet("k", {{"f", "w"}});
  EXPECT_TRUE(client_->Pipeline(guarded)) << "a cleared batch forgets its guard";
  tav::fence::Lift();
  store::Batch again;
  again.Del(keeper->WriteGuard(), "k");
  EXPECT_TRUE(client_->Pipeline(again)) << "the fence open again (a renewal came through)";
  EXPECT_EQ(testkit::Raw(redis_.address(), {"EXISTS", "k"}), "0");
}

// The background writer under a lost lease: the write does not land, and
// the loss is reported.
TEST_F(LeaseKeeperTest, TheWriterReportsAFencedWrite) {
  std::atomic<int> reported{0};
  store::WriterOptions o;
  o.guard = store::Guard{"lease", "nobody holds it"};
  o.onFenced = [&] { ++reported; };
  store::Writer writer(*client_, o);
  writer.Enqueue("k", {{"f", "v"}});
  EXPECT_TRUE(testkit::Eventually([&] { return reported.load() > 0; }, 5s));
  EXPECT_EQ(testkit::Raw(redis_.address(), {"EXISTS", "k"}), "0");
  EXPECT_FALSE(writer.Delete("k"));
}

}  // namespace
}  // namespace zelt
