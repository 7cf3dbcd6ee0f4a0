#include "zelt/server.h"

#include <gtest/gtest.h>


namespace zelt {
namespace {

using std::chrono::seconds;

TEST(ParseTimeoutTest, PositiveDurationsOrSixtySeconds) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {{"", seconds(60)},   {"0s", seconds(60)},   {"-5s", seconds(60)}, {"junk", seconds(60)},
                        {"2m", seconds(120)}, {"1m30s", seconds(90)}, {"1.5h", seconds(5400)}};
  for (const auto& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zelt
