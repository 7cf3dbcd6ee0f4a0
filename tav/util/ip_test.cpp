#include "tav/util/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tav::util::ip {
namespace {

// The machine's interfaces are what they are: check the answer's shape.
TEST(InternalTest, IsEmptyOrANonLoopbackIPv4) {
  std::string a = Internal();
  if (a.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface here";
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
  EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << a;
}

}  // namespace
}  // namespace tav::util::ip
