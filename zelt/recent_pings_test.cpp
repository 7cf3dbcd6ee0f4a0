#include "zelt/recent_pings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// The i-th of many distinct sources: IPv4 hosts of 10.0.0.0/8 with ports
// from 40000 on, or IPv6 hosts of fd00::/64.
Source Many(bool v6, uint32_t i) {
  Source s = v6 ? V6(static_cast<uint16_t>(40000 + i % 20000)) : V4(static_cast<uint16_t>(40000 + i % 20000));
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s.addr);
    a.sin6_addr.s6_addr[0] = 0xfd;
    const uint32_t host = htonl(i / 20000 + 1);
    std::memcpy(a.sin6_addr.s6_addr + 12, &host, 4);
  } else {
    reinterpret_cast<sockaddr_in&>(s.addr).sin_addr.s_addr = htonl(0x0A000000u + i / 20000 + 1);
  }
  s.text = "source-" + std::to_string(i);
  return s;
}

// One round in turn over sources, each sending its own ping (bytes naming
// it), keeping what misses; the number of hits.
size_t Round(RecentPings& table, const std::vector<Source>& sources) {
  size_t hits = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::vector<uint8_t> bytes = {0xFB, 1, 0};
    bytes.insert(bytes.end(), sources[i].text.begin(), sources[i].text.end());
    auto [slot, hit] = table.Lookup(sources[i].addr, sources[i].size, bytes);
    if (slot == nullptr) continue;
    if (hit) {
      ++hits;
      EXPECT_EQ(slot->Source(), sources[i].text);
    } else {
      slot->Keep(sources[i].text, PingMessage{.ID = sources[i].text});
    }
  }
  return hits;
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
  const Source a = V4(4000), b = V4(4001), a6 = V6(4000);
  Source b6 = V6(4000);  // the same port on another host
  reinterpret_cast<sockaddr_in6&>(b6.addr).sin6_addr.s6_addr[15] = 2;
  b6.text = "[::2]:4000";
  const std::vector<uint8_t> x = {0xFB, 1, 0, 3, 7, 8, 9}, y = {0xFB, 1, 0, 3, 7, 8, 10},
                             z = {0xFB, 9, 0, 0};
  // The longest kept, differing only in their last byte, past the slot's
  // first bytes.
  std::vector<uint8_t> long1(RecentPings::kMaxDatagram, 0xAB), long2 = long1;
  long1.back() = 1;
  long2.back() = 2;
  // At the edge of what the slot holds: the last byte held, the first not.
  std::vector<uint8_t> edge1(RecentPings::kInline, 0xCD), edge2 = edge1;
  edge1.back() = 1;
  edge2.back() = 2;
  std::vector<uint8_t> past1(RecentPings::kInline + 1, 0xCD), past2 = past1;
  past1.back() = 1;
  past2.back() = 2;
  const Case cases[] = {
      {"the same ping again", 1024, {{&a, x, false, true}, {&a, x, true, false}, {&a, x, true, false}}},
      {"new bytes from a known source replace the old",
       1024,
       {{&a, x, false, true}, {&a, y, false, true}, {&a, y, true, false}, {&a, x, false, true}}},
      {"the same bytes from another port", 1024, {{&a, x, false, true}, {&b, x, false, true}, {&a, x, true, false}}},
      {"the same bytes from IPv6", 1024, {{&a, x, false, true}, {&a6, x, false, true}, {&a6, x, true, false}}},
      {"the same bytes from another IPv6 host",
       1024,
       {{&a6, x, false, true}, {&b6, x, false, true}, {&b6, x, true, false}, {&a6, x, true, false}}},
      {"long datagrams that differ only at the end",
       1024,
       {{&a, long1, false, true}, {&a, long1, true, false}, {&a, long2, false, true}, {&a, long2, true, false},
        {&a, long1, false, true}}},
      {"datagrams that differ in the last byte the slot holds, or the first it does not",
       1024,
       {{&a, edge1, false, true}, {&a, edge1, true, false}, {&a, edge2, false, true}, {&a, past1, false, true},
        {&a, past1, true, false}, {&a, past2, false, true}, {&a, past2, true, false}}},
      {"bytes that were not kept are never found",
       1024,
       {{&a, z, false, false}, {&a, z, false, false}, {&a, x, false, true}, {&a, x, true, false}}},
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

// A table sized for the nodes keeps every one of them while they take
// turns, IPv4 or IPv6; past its room it still hits the share that fits and
// never grows by itself.
TEST(RecentPingsTest, KeepsEverySourceWhileTheyTakeTurns) {
  struct Scale {
    std::string name;
    bool v6;
    size_t sources, fit;  // fit: the node count given to Fit, 0 for none
    size_t minHits;       // in the second round
  };
  const Scale cases[] = {
      {"IPv4, fitted to the nodes", false, 25400, 25400, 25400},
      {"IPv6, fitted to the nodes", true, 25400, 25400, 25400},
      {"the default size, half full", false, RecentPings::kDefaultSlots / 2, 0, RecentPings::kDefaultSlots / 2},
      {"three times its room", false, 3 * RecentPings::kDefaultSlots, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Source> sources;
    for (uint32_t i = 0; i < tc.sources; ++i) sources.push_back(Many(tc.v6, i));
    RecentPings table;
    if (tc.fit != 0) table.Fit(tc.fit);
    const size_t capacity = table.Capacity();
    EXPECT_EQ(Round(table, sources), 0u);
    EXPECT_GE(Round(table, sources), tc.minHits);
    EXPECT_EQ(table.Capacity(), capacity);
  }
}

TEST(RecentPingsTest, FitGrowsWithTheNodesOnly) {
  RecentPings table;
  const size_t initial = table.Capacity();
  EXPECT_EQ(initial, RecentPings::kDefaultSlots);
  table.Fit(initial / 2);  // room enough already
  EXPECT_EQ(table.Capacity(), initial);

  // A source kept before the growth is gone after it: the table starts over.
  const Source a = V4(4000);
  const std::vector<uint8_t> x = {0xFB, 1, 0, 1};
  table.Lookup(a.addr, a.size, x).slot->Keep(a.text, PingMessage{.ID = "a"});
  EXPECT_TRUE(table.Lookup(a.addr, a.size, x).hit);
  table.Fit(10000);
  EXPECT_GE(table.Capacity(), 10000u + 10000u / 4);
  EXPECT_LT(table.Capacity(), 10000u + 10000u / 4 + RecentPings::kWays);
  EXPECT_FALSE(table.Lookup(a.addr, a.size, x).hit);

  // Fewer nodes later: it keeps its size.
  const size_t grown = table.Capacity();
  table.Fit(100);
  EXPECT_EQ(table.Capacity(), grown);
}

// With both of its sets full, a new source evicts the slot used least
// recently; the one just used stays.
TEST(RecentPingsTest, EvictsTheLeastRecentlyUsed) {
  RecentPings table(RecentPings::kWays);  // one set: every source's two choices
  std::vector<Source> sources;
  for (uint32_t i = 0; i <= RecentPings::kWays; ++i) sources.push_back(Many(false, i));
  const std::vector<Source> full(sources.begin(), sources.end() - 1);
  Round(table, full);
  ASSERT_EQ(Round(table, full), full.size());
  // Source 0 is used again last, then a new one comes: source 1 goes.
  const std::vector<Source> first = {full[0]};
  const std::vector<Source> last = {sources.back()};
  ASSERT_EQ(Round(table, first), 1u);
  EXPECT_EQ(Round(table, last), 0u);
  EXPECT_EQ(Round(table, last), 1u);
  EXPECT_EQ(Round(table, first), 1u);
  EXPECT_EQ(Round(table, {full[1]}), 0u);
}

// Where a remembered ping led: emptied when the source's bytes change, so
// a ping that decodes differently never goes to the old record.
TEST(RecentPingsTest, ChangedBytesDropTheTarget) {
  RecentPings table;
  const Source a = V4(4000);
  const std::vector<uint8_t> x = {0xFB, 1, 0, 1}, y = {0xFB, 1, 0, 2};
  auto node = std::make_shared<Node>();
  auto first = table.Lookup(a.addr, a.size, x);
  first.slot->Keep(a.text, PingMessage{.ID = "a"});
  first.slot->Target() = PingTarget{nullptr, node, 7};
  auto again = table.Lookup(a.addr, a.size, x);
  ASSERT_TRUE(again.hit);
  EXPECT_EQ(again.slot->Target().node, node);
  EXPECT_EQ(again.slot->Target().membership, 7u);

  auto changed = table.Lookup(a.addr, a.size, y);
  EXPECT_FALSE(changed.hit);
  EXPECT_EQ(changed.slot, first.slot);  // the source keeps its slot
  EXPECT_EQ(changed.slot->Target().node, nullptr);
  EXPECT_EQ(node.use_count(), 1);  // the table no longer holds the record
  changed.slot->Keep(a.text, PingMessage{.ID = "a2"});
  auto now = table.Lookup(a.addr, a.size, y);
  ASSERT_TRUE(now.hit);
  EXPECT_EQ(now.slot->Message().ID, "a2");
  EXPECT_FALSE(table.Lookup(a.addr, a.size, x).hit);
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
