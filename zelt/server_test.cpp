#include "zelt/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "zelt/netaddr.h"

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

TEST(NetAddrTest, Texts) {
  EXPECT_EQ(ListenText("::1", 10489), "[::1]:10489");
  EXPECT_EQ(ListenText("10.0.0.1", 1), "10.0.0.1:1");
  EXPECT_EQ(ListenText("", 10489), ":10489");

  struct Case {
    const char* host;
    int family;
    const char* want;
  };
  const Case cases[] = {{"203.0.113.7", AF_UNSPEC, "203.0.113.7:999"},
                        {"2001:db8::7", AF_UNSPEC, "[2001:db8::7]:999"},
                        {"::ffff:203.0.113.7", AF_INET6, "203.0.113.7:999"}};
  for (const auto& c : cases) {
    auto a = ResolveUdp(c.host, 999, c.family);
    ASSERT_TRUE(a) << c.host;
    EXPECT_EQ(AddrText(*a), c.want);
  }
  EXPECT_FALSE(ResolveUdp("10.0.0.1", 70000, AF_UNSPEC));
  EXPECT_FALSE(ResolveUdp("::1", 1, AF_INET));
}

}  // namespace
}  // namespace zelt
