#include "zelt/recent_pings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelt {
namespace {

struct Source {
  sockaddr_storage addr{};
  socklen_t size = 0;
  std::string text;
};

Source V4(uint16_t port) {
  Source s;
  auto& a = reinterpret_cast<sockaddr_in&>(s.addr);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.size = sizeof a;
  s.text = "127.0.0.1:" + std::to_string(port);
  return s;
}

Source V6(uint16_t port) {
  Source s;
  auto& a = reinterpret_cast<sockaddr_in6&>(s.addr);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  s.size = sizeof a;
  s.text = "[::1]:" + std::to_string(port);
  return s;
}

// One datagram handed to the table, what it should find, and whether the
// caller then decodes it as a ping and keeps it.
struct Step {
  const Source* from;
  std::vector<uint8_t> bytes;
  bool hit;
  bool keep;
};

struct Case {
  std::string name;
  size_t sets;
  std::vector<Step> steps;
};

TEST(RecentPingsTest, FindsOnlyTheSameBytesFromTheSameSource) {
  const Source a = V4(4000), b = V4(4001), c = V4(4002), a6 = V6(4000);
  const std::vector<uint8_t> x = {0xFB, 1, 0, 3, 7, 8, 9}, y = {0xFB, 1, 0, 3, 7, 8, 10},
                             z = {0xFB, 9, 0, 0};
  const Case cases[] = {
      {"the same ping again", 1024, {{&a, x, false, true}, {&a, x, true, false}, {&a, x, true, false}}},
      {"new bytes from a known source replace the old",
       1024,
       {{&a, x, false, true}, {&a, y, false, true}, {&a, y, true, false}, {&a, x, false, true}}},
      {"the same bytes from another port", 1024, {{&a, x, false, true}, {&b, x, false, true}, {&a, x, true, false}}},
      {"the same bytes from IPv6", 1024, {{&a, x, false, true}, {&a6, x, false, true}, {&a6, x, true, false}}},
      {"bytes that were not kept are never found",
       1024,
       {{&a, z, false, false}, {&a, z, false, false}, {&a, x, false, true}, {&a, x, true, false}}},
      {"a third source in a set evicts the least recent",
       1,
       {{&a, x, false, true},
        {&b, x, false, true},
        {&a, x, true, false},
        {&c, x, false, true},  // evicts b
        {&a, x, true, false},
        {&c, x, true, false},
        {&b, x, false, true}}},  // evicts a
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecentPings table(tc.sets);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = tc.steps[i];
      auto [slot, hit] = table.Lookup(s.from->addr, s.from->size, s.bytes);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(hit, s.hit);
      // The message stands for the bytes: it names its source and last byte.
      const std::string id = s.from->text + "/" + std::to_string(s.bytes.back());
      if (hit) {
        EXPECT_EQ(slot->Source(), s.from->text);
        EXPECT_EQ(slot->Message().ID, id);
      }
      if (s.keep) slot->Keep(s.from->text, PingMessage{.ID = id, .HardwareAddr = s.bytes});
    }
  }
}

TEST(RecentPingsTest, RemembersNothingTooLong) {
  RecentPings table;
  const Source a = V4(4000);
  std::vector<uint8_t> longest(RecentPings::kMaxDatagram, 0xAB), over(RecentPings::kMaxDatagram + 1, 0xAB);
  EXPECT_NE(table.Lookup(a.addr, a.size, longest).slot, nullptr);
  auto found = table.Lookup(a.addr, a.size, over);
  EXPECT_EQ(found.slot, nullptr);
  EXPECT_FALSE(found.hit);
}

}  // namespace
}  // namespace zelt
