/*
 * Checks the size classes and what the byte and buffer pools hand back after a put. The pools
 * outlive each test, so tests that depend on which slice comes back first empty the class they
 * use. Slices are then put and fetched again, and their capacity and contents show whether the
 * storage was reused or made afresh. The last test shares the pools between threads.
 */
#include "tav/util/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tav::util::pool {
namespace {

TEST(PoolTest, SizeClasses) {
  struct Case {
    size_t n;
    SizeClass want;
  };
  // Both sides of each boundary: 1023 and 1024, 2047 and 2048, 5119 and 5120.
  const Case cases[] = {{1, SizeClass::kSmall},    {1023, SizeClass::kSmall}, {1024, SizeClass::kMedium},
                        {2047, SizeClass::kMedium}, {2048, SizeClass::kLarge}, {5119, SizeClass::kLarge},
                        {5120, SizeClass::kHuge},   {1 << 20, SizeClass::kHuge}};
  for (const auto& c : cases) EXPECT_EQ(ClassOf(c.n), c.want) << c.n;
}

TEST(PoolTest, GetBytesOfNothingIsEmpty) {
  EXPECT_TRUE(GetBytes(0).empty());
  EXPECT_TRUE(GetBytes(-5).empty());
}

// The pools are process-wide, so each case drains the class it uses first.
void Drain(int64_t n) {
  // Holding every slice until the end makes each call take another idle entry. 300 exceeds the 256
  // a pool keeps, and the slices are then freed, not put back.
  std::vector<Bytes> held;
  for (int i = 0; i < 300; ++i) held.push_back(GetBytes(n));
}

TEST(PoolTest, ReusesLargerPooledSliceWithOldContents) {
  Drain(4096);
  Bytes big(5000, 0xAB);
  // PutBytes files a slice by capacity, so the capacity has to be exactly 5000. That is the large
  // class, the same one a request for 4096 looks in.
  big.shrink_to_fit();
  PutBytes(std::move(big));
  Bytes got = GetBytes(4096);
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.capacity(), 5000u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xAB; }));
}

TEST(PoolTest, SmallerPooledSliceIsDroppedForAFreshOne) {
  // 1500 and 2047 are both medium, so the pooled slice is found, but its capacity is too small and
  // a zero-filled one replaces it.
  Drain(2047);
  Bytes small(1500, 0xCD);
  small.shrink_to_fit();
  PutBytes(std::move(small));
  Bytes got = GetBytes(2047);
  EXPECT_EQ(got.size(), 2047u);
  EXPECT_EQ(got.capacity(), 2047u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PoolTest, EmptySliceGoesByCapacity) {
  Drain(1024);
  Bytes b;
  b.reserve(1024);
  PutBytes(std::move(b));  // length 0, capacity 1024: the medium class
  EXPECT_EQ(GetBytes(1024).capacity(), 1024u);
}

TEST(PoolTest, BuffersComeBackEmptyWithStorage) {
  std::string b = GetBuffer();
  b.assign(10000, 'x');
  size_t cap = b.capacity();
  PutBuffer(std::move(b));
  std::string again = GetBuffer();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), std::min<size_t>(cap, 15));
}

// Threads taking and giving back at once; what each gets is always of the
// size asked and never shared with another (run it under ThreadSanitizer
// too).
TEST(PoolTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // n runs from 100 to 2099, so each thread crosses from small through medium into large.
        const size_t n = 100 + i % 6000;
        Bytes b = GetBytes(static_cast<int64_t>(n));
        if (b.size() != n) ++wrong;
        b[0] = static_cast<uint8_t>(t);
        b[n - 1] = static_cast<uint8_t>(t);
        // Each thread writes its own number at both ends, so a slice held by two threads at once
        // could show the other's number here.
        if (b[0] != t || b[n - 1] != t) ++wrong;
        PutBytes(std::move(b));
        std::string s = GetBuffer();
        if (!s.empty()) ++wrong;
        s += "abc";
        PutBuffer(std::move(s));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tav::util::pool
