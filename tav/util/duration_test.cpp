/*
 * Pins down which duration texts parse, which are refused, and how values are written, using
 * tables of cases compared in nanoseconds or as exact text.
 */
#include "tav/util/duration.h"

#include <gtest/gtest.h>

namespace tav::util {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kS = 1000000000;

TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"90s", 90 * kS},
      {"1m30s", 90 * kS},
      {"1.5h", 5400 * kS},
      {"2m", 120 * kS},
      {"-5s", -5 * kS},
      {"+3ms", 3000000},
      {"10us", 10000},
      {"10\xC2\xB5s", 10000},
      {"7ns", 7},
      {".5s", kS / 2},
      {"1.s", kS},
      {"1h2m3.004s", 3723 * kS + 4000000},
      {"0s", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(ParseDurationTest, Rejects) {
  // "1.2.3s" fails because a second dot follows 1.2 where a unit is due, and "3 s" because the
  // space becomes part of the unit name. 9999999999999 fits in 64 bits by itself but not once
  // multiplied by an hour.
  for (const char* t : {"", "5", "s", "1x", "1.2.3s", "-", ".s", "1h-2m", "3 s", "9999999999999h", "abc"}) {
    EXPECT_FALSE(ParseDuration(t).has_value()) << t;
  }
}

TEST(FormatDurationTest, Forms) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {1500, "1.5\xC2\xB5s"},
      {2500000, "2.5ms"},
      {kS, "1s"},
      {303 * kS + 250000000, "5m3.25s"},
      {26 * 3600 * kS + 4 * kS + 500000000, "26h0m4.5s"},
      {3600 * kS, "1h0m0s"},
      {kS + 1, "1.000000001s"},
      {-90 * kS, "-1m30s"},
  };
  // The count is printed on failure to tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace tav::util
