#include "zelt/store/lease.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "testing/redis.h"

namespace zelt::store {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = testkit::SharedAddress();
    if (address.empty()) ZELT_SKIP_OR_FAIL("ZELT_TEST_REDIS is not set");
    client_ = std::make_unique<Client>(testkit::At(address));
    key_ = testkit::UniquePrefix() + "lease";
  }
  void TearDown() override {
    if (!client_) return;
    (void)client_->Del(key_);
    (void)client_->Del(key_ + ":epoch");
  }

  std::unique_ptr<Client> client_;
  std::string key_;
};

// Two instances take turns; each step says what each call must answer.
TEST_F(LeaseTest, OneHolderAtATimeAndEveryTakingMovesTheEpoch) {
  Lease a(*client_, key_, "instance-a", 5s), b(*client_, key_, "instance-b", 5s);
  using Acquired = std::optional<int64_t>;
  struct Step {
    const char* what;
    std::function<void()> check;
  };
  const Step steps[] = {
      {"a takes it", [&] { EXPECT_EQ(a.TryAcquire().value(), Acquired(1)); }},
      {"b cannot while a holds it", [&] { EXPECT_EQ(b.TryAcquire().value(), Acquired()); }},
      {"a again keeps its epoch", [&] { EXPECT_EQ(a.TryAcquire().value(), Acquired(1)); }},
      {"a renews, b cannot", [&] {
         EXPECT_TRUE(a.Renew().value());
         EXPECT_FALSE(b.Renew().value());
       }},
      {"b's release leaves a's lease", [&] {
         ASSERT_TRUE(b.Release());
         EXPECT_TRUE(a.Renew().value());
       }},
      {"a releases, b takes the next epoch", [&] {
         ASSERT_TRUE(a.Release());
         EXPECT_EQ(b.TryAcquire().value(), Acquired(2));
       }},
      {"a's renewal now fails", [&] { EXPECT_FALSE(a.Renew().value()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.check();
  }
}

// A holder that stops renewing loses the lease when it expires.
TEST_F(LeaseTest, AnExpiredLeaseGoesToTheNextAtTheNextEpoch) {
  Lease a(*client_, key_, "instance-a", 200ms), b(*client_, key_, "instance-b", 5s);
  ASSERT_EQ(a.TryAcquire().value(), std::optional<int64_t>(1));
  std::optional<int64_t> taken;
  ASSERT_TRUE(testkit::Eventually([&] { return (taken = b.TryAcquire().value()).has_value(); }, 5s));
  EXPECT_EQ(taken, std::optional<int64_t>(2));
  EXPECT_FALSE(a.Renew().value());
}

TEST(LeaseErrorTest, AnUnreachableStoreIsAnError) {
  Options o = testkit::At("127.0.0.1:" + std::to_string(testkit::FreePort()));
  o.connectTimeout = 1s;
  Client client(o);
  Lease lease(client, "k", "h", 5s);
  EXPECT_FALSE(lease.TryAcquire());
  EXPECT_FALSE(lease.Renew());
  EXPECT_FALSE(lease.Release());
}

}  // namespace
}  // namespace zelt::store
