/*
 * Checks address parsing, host:port splitting and joining, and endpoint building, mostly through
 * tables of input and expected text. Endpoints are compared through EndpointText, which unmaps, so
 * an IPv4-mapped address shows up as plain IPv4. Only the last test reaches the system's name
 * lookup.
 */
#include "tav/util/addr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace tav::util::addr {
namespace {

TEST(AddrTest, ParseAndCanonicalText) {
  // A null second field means the text must be refused. "cafe" consists of hex digits, so it
  // passes Parse's character filter and is refused by make_address, while the '%' in
  // "fe80::1%eth0" is stopped by the filter itself.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2001:DB8::7", "2001:db8::7"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"2001:0db8:0:0::05", "2001:db8::5"},
      {"010.1.1.1", nullptr},
      {"10.0.0.256", nullptr},
      {"localhost", nullptr},
      {"cafe", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto got = Canonical(text);
    if (want == nullptr) {
      EXPECT_FALSE(got) << text;
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(AddrTest, SplitAndJoinHostPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.5:18080", "10.0.0.5", "18080", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":18080", "", "18080", nullptr},
      {"name.example:7", "name.example", "7", nullptr},
      {"127.0.0.1", nullptr, nullptr, "missing port in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.text);
    if (c.error) {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().text(), c.error);
      // Error cases have null host and port, so they must not reach the comparisons below.
      continue;
    }
    ASSERT_TRUE(hp) << c.text;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining must give back the input exactly, including the brackets that the split removed.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.text);
  }
  EXPECT_EQ(JoinHostPort("::1", 10489), "[::1]:10489");
  EXPECT_EQ(EndpointText(ip::make_address("::ffff:203.0.113.7"), 999), "203.0.113.7:999");
  EXPECT_EQ(EndpointText(ip::udp::endpoint(ip::make_address("2001:db8::7"), 5)), "[2001:db8::7]:5");
}

TEST(AddrTest, UdpEndpointsAreNumbersOnly) {
  EXPECT_EQ(EndpointText(*ParseUdpEndpoint("127.0.0.1:999")), "127.0.0.1:999");
  EXPECT_EQ(EndpointText(*ParseUdpEndpoint("[::ffff:127.0.0.1]:7")), "127.0.0.1:7");
  // In turn: a name, no port, an empty port, a port one above the limit, a port that is no number,
  // and an IPv6 host without brackets.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", "::1:80"}) {
    EXPECT_FALSE(ParseUdpEndpoint(bad)) << bad;
  }
}

TEST(AddrTest, ListenEndpoints) {
  struct Case {
    const char* host;
    int family;
    const char* want;
  };
  // The mapped address is accepted for AF_INET6 only because ListenEndpoint keeps it as IPv6; its
  // expected text is IPv4 because EndpointText unmaps it.
  const Case cases[] = {{"203.0.113.7", AF_UNSPEC, "203.0.113.7:999"},
                        {"2001:db8::7", AF_UNSPEC, "[2001:db8::7]:999"},
                        {"::ffff:203.0.113.7", AF_INET6, "203.0.113.7:999"},
                        {"", AF_INET, "0.0.0.0:999"},
                        {"", AF_UNSPEC, "[::]:999"}};
  for (const auto& c : cases) {
    auto a = ListenEndpoint(c.host, 999, c.family);
    ASSERT_TRUE(a) << c.host;
    EXPECT_EQ(EndpointText(*a), c.want);
  }
  EXPECT_FALSE(ListenEndpoint("10.0.0.1", 70000, AF_UNSPEC));
  EXPECT_FALSE(ListenEndpoint("::1", 1, AF_INET));
}

TEST(AddrTest, ResolveNumbersWithoutALookup) {
  auto v4 = Resolve("127.0.0.1", AF_UNSPEC);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front().to_string(), "127.0.0.1");
  EXPECT_FALSE(Resolve("127.0.0.1", AF_INET6));
  // Unlike the numbers above, this name and the one below go through getaddrinfo, so the machine
  // must resolve localhost to an IPv4 address.
  auto name = Resolve("localhost", AF_INET);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_TRUE(name->front().is_loopback());
  EXPECT_FALSE(Resolve("no-such-host.invalid", AF_UNSPEC));
}

}  // namespace
}  // namespace tav::util::addr
