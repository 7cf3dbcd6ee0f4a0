/*
 * Checks Namespace and Node through their public calls: reading a CIDR, giving out addresses,
 * lookups and views, the external endpoint, use from several threads, and the records NewNode
 * hands out. Many tests are tables, with one traced case per row and a namespace built afresh for
 * it where one is needed. MakeNode, MustNamespace and Add build the fixtures. Allocation takes the
 * lowest free octet, so the expected addresses follow from the order in which a test adds and
 * deletes members.
 */
#include "zelt/namespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tav/util/addr.h"
#include "tav/util/sys.h"

namespace zelt {
namespace {

// An empty network leaves the choice of address to AddNode. State and Active keep NewNode's
// defaults, so a test that needs an available or admitted node sets them itself.
std::shared_ptr<Node> MakeNode(std::string id, std::string network = "", std::string hostname = "") {
  auto n = NewNode();
  n->ID = std::move(id);
  n->Network = std::move(network);
  n->Hostname = std::move(hostname);
  return n;
}

// Returns a value, so it cannot use ASSERT, which needs a void function: a bad CIDR is recorded as
// a failure and null comes back. The error text is read only on failure, as the streamed part runs
// only then.
std::shared_ptr<Namespace> MustNamespace(std::string_view cidr, std::string name = "office") {
  auto ns = NewNamespace(std::move(name), cidr);
  EXPECT_TRUE(ns.has_value()) << ns.error().text();
  return ns ? *ns : nullptr;
}

// Returns the address the stored record ended up with, which may differ from the one asked for; an
// empty string stands for a failed add.
std::string Add(Namespace& ns, std::string id, std::string network = "") {
  auto got = ns.AddNode(MakeNode(std::move(id), std::move(network)));
  EXPECT_TRUE(got.has_value()) << got.error().text();
  return got ? (*got)->Network : "";
}

TEST(NewNamespace, CIDRs) {
  struct Case {
    const char* cidr;
    const char* ip;
    const char* net;
    int32_t cursor;
  };
  const Case cases[] = {
      {"10.8.0.1/24", "10.8.0.1", "10.8.0.0/24", 1},
      {"10.8.0.0/16", "10.8.0.0", "10.8.0.0/16", 1},
      {"10.8.3.77/16", "10.8.3.77", "10.8.0.0/16", 77},
      {"::ffff:10.8.0.5/120", "10.8.0.5", "10.8.0.0/24", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto ns = MustNamespace(c.cidr);
    // Stops here on null, since the checks below dereference the pointer.
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->Name, "office");
    EXPECT_EQ(ns->IP().String(), c.ip);
    EXPECT_EQ(ns->IPNet().String(), c.net);
    EXPECT_EQ(ns->Cursor(), c.cursor);
    EXPECT_TRUE(ns->GetNodes().empty());
  }
}

TEST(NewNamespace, BadCIDRBuildsNothing) {
  struct Case {
    const char* cidr;
    const char* error;
  };
  // The first three rows do not parse: no prefix, a prefix above 32, no address at all. The last
  // is a valid CIDR of the wrong family and so gets a different message.
  const Case cases[] = {
      {"10.8.0.1", "invalid CIDR address: 10.8.0.1"},
      {"10.8.0.1/40", "invalid CIDR address: 10.8.0.1/40"},
      {"office", "invalid CIDR address: office"},
      {"2001:db8::/64", "Address is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto ns = NewNamespace("office", c.cidr);
    ASSERT_FALSE(ns.has_value());
    EXPECT_EQ(ns.error().text(), c.error);
  }
}

TEST(SetCIDR, FailureLeavesNamespaceAndStoredCursorKept) {
  auto ns = MustNamespace("10.8.0.7/24");
  // 42 differs from both 7 and 3, the fourth octets of the two CIDRs, so a SetCIDR that overwrote
  // the cursor would show below.
  ns->SetCursor(42);
  ASSERT_FALSE(ns->SetCIDR("2001:db8::/64").has_value());
  EXPECT_EQ(ns->IPNet().String(), "10.8.0.0/24");
  ASSERT_TRUE(ns->SetCIDR("10.9.0.3/16").has_value());
  EXPECT_EQ(ns->IP().String(), "10.9.0.3");
  EXPECT_EQ(ns->IPNet().String(), "10.9.0.0/16");
  EXPECT_EQ(ns->Cursor(), 42);  // only a zero cursor is set from the CIDR
}

TEST(AddNode, AllocatesAddresses) {
  struct Case {
    const char* name;
    const char* cidr;
    std::vector<std::string> held;  // networks of the members already there
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"first node", "10.8.0.1/24", {}, "", "10.8.0.1/24"},
      {"second node", "10.8.0.1/24", {"10.8.0.1/24"}, "", "10.8.0.2/24"},
      {"/16 block keeps the first three octets", "10.8.0.0/16", {}, "", "10.8.0.1/16"},
      {"base is the address as written", "10.8.3.77/16", {}, "", "10.8.3.1/16"},
      {"lowest gap", "10.8.0.1/24", {"10.8.0.1/24", "10.8.0.3/24"}, "", "10.8.0.2/24"},
      {"free request kept", "10.8.0.1/24", {"10.8.0.1/24"}, "10.8.0.9/24", "10.8.0.9/24"},
      {"request outside the block kept", "10.8.0.1/24", {}, "192.168.5.5/16", "192.168.5.5/16"},
      {"held request replaced", "10.8.0.1/24", {"10.8.0.1/24", "10.8.0.9/24"}, "10.8.0.9/24",
       "10.8.0.2/24"},
      {"held address under another prefix replaced", "10.8.0.1/24", {"10.8.0.1/24"},
       "10.8.0.1/16", "10.8.0.2/24"},
      {"held address without prefix replaced", "10.8.0.1/24", {"10.8.0.1"}, "10.8.0.1/24",
       "10.8.0.2/24"},
      {"member without prefix keeps its octet", "10.8.0.1/24", {"10.8.0.1"}, "", "10.8.0.2/24"},
      {"unparsable member passed over", "10.8.0.1/24", {"garbage"}, "", "10.8.0.1/24"},
      {"IPv6 member passed over", "10.8.0.1/24", {"2001:db8::1/64"}, "", "10.8.0.1/24"},
      {"only the fourth octet counts", "10.8.0.1/24", {"10.9.9.1/24"}, "", "10.8.0.2/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = MustNamespace(c.cidr);
    // The held members go in through AddNode too. The assertion makes sure each network was stored
    // as written, even one that does not parse, since the expected address depends on it.
    for (size_t i = 0; i < c.held.size(); ++i) {
      ASSERT_EQ(Add(*ns, "m" + std::to_string(i), c.held[i]), c.held[i]);
    }
    auto node = MakeNode("new", c.request);
    auto got = ns->AddNode(node);
    ASSERT_TRUE(got.has_value());
    // Compares pointers: the record passed in is the one stored, not a copy, which is why the
    // caller's node shows the assigned address.
    EXPECT_EQ(*got, node);
    EXPECT_EQ(node->Network, c.want);
    EXPECT_EQ(ns->GetNode("new"), node);
  }
}

// Once b has left and d has taken 4 by request, octets 1, 3 and 4 are held. The next two
// allocations are therefore 2 and then 5; a cursor that only moved forward would pass over 2.
TEST(AddNode, FreedAndRequestedAddresses) {
  auto ns = MustNamespace("10.8.0.1/24");
  EXPECT_EQ(Add(*ns, "a"), "10.8.0.1/24");
  EXPECT_EQ(Add(*ns, "b"), "10.8.0.2/24");
  EXPECT_EQ(Add(*ns, "c"), "10.8.0.3/24");
  ns->DeleteNode(ns->GetNode("b"));
  EXPECT_EQ(Add(*ns, "d", "10.8.0.4/24"), "10.8.0.4/24");
  EXPECT_EQ(Add(*ns, "e"), "10.8.0.2/24");  // freed address, lowest first
  EXPECT_EQ(Add(*ns, "f"), "10.8.0.5/24");  // 4 was taken by request
}

TEST(AddNode, KnownIDReturnsStoredRecord) {
  auto ns = MustNamespace("10.8.0.1/24");
  auto first = MakeNode("n1", "", "laptop");
  ASSERT_TRUE(ns->AddNode(first).has_value());

  // Differs from the stored record in both network and host name, so an overwrite of either would
  // be seen.
  auto again = MakeNode("n1", "10.8.0.77/24", "other-host");
  testing::internal::CaptureStdout();
  auto got = ns->AddNode(again);
  // Ends the capture before the assertions, so that one returning early cannot leave standard
  // output redirected. No address is assigned for a known ID, hence the empty log expected below.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, first);
  EXPECT_EQ(again->Network, "10.8.0.1/24");  // the reply carries the stored address
  EXPECT_EQ(first->Network, "10.8.0.1/24");
  EXPECT_EQ(first->Hostname, "laptop");
  EXPECT_EQ(ns->GetNodes().size(), 1u);
  EXPECT_EQ(log, "");

  // Adding the stored record itself is the same case.
  got = ns->AddNode(first);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, first);
}

TEST(AddNode, LogsAssignedAddress) {
  auto ns = MustNamespace("10.8.0.1/24");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ns->AddNode(MakeNode("n1", "", "laptop")).has_value());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("DEBUG"), std::string::npos) << log;
  // The leading space and the newline pin the message to the end of its line, while whatever the
  // logger puts before it stays free.
  EXPECT_NE(log.find(" namespace office node laptop@n1 assigned network address 10.8.0.1/24\n"),
            std::string::npos)
      << log;
}

TEST(AddNode, ExhaustedNamespaceStoresNothing) {
  auto ns = MustNamespace("10.8.0.0/24");
  std::set<std::string> seen;
  // The set drops repeats, so 254 entries mean 254 different addresses.
  for (int i = 0; i < 254; ++i) seen.insert(Add(*ns, "n" + std::to_string(i)));
  ASSERT_EQ(seen.size(), 254u);
  EXPECT_EQ(*seen.begin(), "10.8.0.1/24");
  EXPECT_EQ(seen.count("10.8.0.0/24"), 0u);
  EXPECT_EQ(seen.count("10.8.0.254/24"), 1u);

  auto extra = MakeNode("extra");
  auto got = ns->AddNode(extra);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrNoFreeAddress);
  EXPECT_EQ(extra->Network, "");
  EXPECT_EQ(ns->GetNode("extra"), nullptr);
  EXPECT_EQ(ns->GetNodes().size(), 254u);

  // A held address asked for needs allocation, so it fails the same way.
  got = ns->AddNode(MakeNode("extra", "10.8.0.9/24"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrNoFreeAddress);

  // A free address asked for needs no allocation.
  EXPECT_EQ(Add(*ns, "elsewhere", "10.8.1.1/24"), "10.8.1.1/24");

  ns->DeleteNode(ns->GetNode("n9"));  // held 10.8.0.10/24
  EXPECT_EQ(Add(*ns, "extra"), "10.8.0.10/24");
}

TEST(Namespace, Lookups) {
  auto ns = MustNamespace("10.8.0.1/24");
  auto a = MakeNode("a", "", "host-a");
  auto b = MakeNode("b", "", "host-b");
  ASSERT_TRUE(ns->AddNode(a).has_value());
  ASSERT_TRUE(ns->AddNode(b).has_value());

  EXPECT_EQ(ns->GetNode("a"), a);
  EXPECT_EQ(ns->GetNode("zz"), nullptr);
  EXPECT_EQ(ns->GetNodes().size(), 2u);
  EXPECT_FALSE(ns->GetNodeValue("zz").has_value());
  EXPECT_EQ(ns->NodeUnavailable("zz"), nullptr);

  // A new node starts out unavailable, so it is made available first; otherwise the change below
  // would not be visible.
  b->State.store(kNodeAvailable);
  EXPECT_EQ(ns->NodeUnavailable("b"), b);
  EXPECT_EQ(b->State.load(), kNodeUnavailable);

  EXPECT_EQ(ns->DeleteNode(a), a);
  EXPECT_EQ(ns->GetNode("a"), nullptr);
  EXPECT_EQ(ns->GetNodes(), std::vector<std::shared_ptr<Node>>{b});
}

TEST(Namespace, GetNodeValue) {
  struct Case {
    const char* name;
    std::string network;
    std::string external;
    std::string internal;
    std::string want_ip;
    std::string want_address;
  };
  const Case cases[] = {
      {"external address wins", "10.8.0.5/24", "198.51.100.4:999", "192.168.1.2", "10.8.0.5",
       "198.51.100.4:999"},
      {"internal address without external", "10.8.0.5/24", "", "192.168.1.2", "10.8.0.5",
       "192.168.1.2"},
      {"network without prefix", "10.8.0.5", "", "", "10.8.0.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = MustNamespace("10.8.0.1/24");
    auto n = MakeNode("n", c.network);
    n->ExternalAddr = c.external;
    n->InternalAddr = c.internal;
    n->HardwareAddr = std::vector<uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0x55};
    // An unavailable node that was never admitted still has a view here, hardware address
    // included, unlike in GetNodeValues.
    n->State.store(kNodeUnavailable);
    ASSERT_TRUE(ns->AddNode(n).has_value());
    auto v = ns->GetNodeValue("n");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (NodeValue{.ID = "n", .IP = c.want_ip, .Address = c.want_address, .State = 0,
                             .HardwareAddr = n->HardwareAddr}));
  }
}

TEST(Namespace, GetNodeValuesListsAdmittedAvailableNodes) {
  auto ns = MustNamespace("10.8.0.1/24");
  struct Member {
    const char* id;
    uint8_t active;
    int32_t state;
  };
  // All four combinations of admitted and available; only the first has both and is listed.
  const Member members[] = {{"on", 1, 1}, {"unavailable", 1, 0}, {"not-admitted", 0, 1}, {"off", 0, 0}};
  for (const Member& m : members) {
    auto n = MakeNode(m.id);
    n->Active = m.active;
    n->State.store(m.state);
    n->InternalAddr = "192.168.0.9";
    n->HardwareAddr = std::vector<uint8_t>{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ns->AddNode(n).has_value());
  }
  // The address ends in 1 because this member was added first. The hardware address is absent
  // although the node has one.
  const std::vector<NodeValue> want = {NodeValue{
      .ID = "on", .IP = "10.8.0.1", .Address = "192.168.0.9", .State = 1, .HardwareAddr = std::nullopt}};
  EXPECT_EQ(ns->GetNodeValues(), want);
}

TEST(Node, IPAndCopy) {
  // The text is cut at its last slash and not parsed, so "a/b/c" gives "a/b"; without a slash it
  // comes back whole.
  const std::pair<const char*, const char*> ips[] = {
      {"10.8.0.5", "10.8.0.5"}, {"10.8.0.5/24", "10.8.0.5"}, {"", ""}, {"a/b/c", "a/b"}};
  for (const auto& [network, want] : ips) {
    Node n;
    n.Network = network;
    EXPECT_EQ(n.IP(), want) << network;
  }

  Node n;
  n.ID = "x";
  n.State.store(kNodeAvailable);
  n.Active = 1;
  n.HardwareAddr = std::vector<uint8_t>{9};
  Node copy(n);
  EXPECT_EQ(copy.ID, "x");
  EXPECT_EQ(copy.State.load(), kNodeAvailable);
  EXPECT_EQ(copy.Active, 1);
  EXPECT_EQ(copy.HardwareAddr, n.HardwareAddr);
  // Declared apart from the assignment, since an initialiser would run the copy constructor again.
  Node assigned;
  assigned = n;
  EXPECT_EQ(assigned.Value(), n.Value());
}

TEST(Node, ExternalEndpoint) {
  Node n;
  EXPECT_FALSE(n.ExternalEndpoint().has_value());  // no external address

  const std::pair<const char*, const char*> addrs[] = {
      {"127.0.0.1:999", "127.0.0.1:999"}, {"[::1]:1000", "[::1]:1000"}};
  for (const auto& [external, want] : addrs) {
    {
      std::lock_guard lock(n.locker);
      n.ExternalAddr = external;
    }
    auto a = n.ExternalEndpoint();
    ASSERT_TRUE(a.has_value()) << external;
    EXPECT_EQ(tav::util::addr::EndpointText(*a), want);  // the cache follows ExternalAddr
  }
  // Names are never looked up: the event loop must not wait on a resolver.
  for (const char* bad : {"127.0.0.1", "::1:80", "127.0.0.1:", ":80", "[::1:80", "localhost:80",
                          "no-such-host.invalid:9", "127.0.0.1:domain"}) {
    {
      std::lock_guard lock(n.locker);
      n.ExternalAddr = bad;
    }
    // The rows fail in different ways: no port, IPv6 without brackets, an empty port, an empty
    // host, an unclosed bracket, host names, and a service name as port.
    EXPECT_FALSE(n.ExternalEndpoint().has_value()) << bad;
  }
  {
    std::lock_guard lock(n.locker);
    n.ExternalAddr = "127.0.0.1:7";
  }
  ASSERT_TRUE(n.ExternalEndpoint().has_value());  // a failed lookup does not stick
  EXPECT_EQ(tav::util::addr::EndpointText(*n.ExternalEndpoint()), "127.0.0.1:7");
}

// Adders, readers, state flippers and a ping-like writer share one
// namespace; run under ThreadSanitizer this shows the locking is complete.
TEST(Namespace, ConcurrentUse) {
  auto ns = MustNamespace("10.8.0.1/24");
  // With 20 residents and at most 3 times 10 passing members, no more than 50 of the 254 octets
  // are in use, so no add may fail.
  constexpr int kResident = 20;
  for (int i = 0; i < kResident; ++i) Add(*ns, "resident" + std::to_string(i));

  std::atomic<bool> stop{false};
  std::atomic<int> duplicate_snapshots{0};
  std::atomic<int> failed_adds{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 150; ++round) {
        std::vector<std::shared_ptr<Node>> mine;
        for (int k = 0; k < 10; ++k) {
          auto n = MakeNode("t" + std::to_string(t) + "-" + std::to_string(k));
          if (auto got = ns->AddNode(n)) {
            mine.push_back(*got);
          } else {
            failed_adds.fetch_add(1);
          }
        }
        // Leaving before the next round lets the same IDs join again as new members and frees
        // their octets.
        for (auto& n : mine) ns->DeleteNode(n);
      }
    });
  }
  threads.emplace_back([&] {  // listings
    while (!stop.load()) {
      std::set<std::string> networks;
      std::vector<Node> copies = ns->CopyNodes();
      for (const Node& c : copies) networks.insert(c.Network);
      // CopyNodes works under one hold of the lock, so two equal networks in a snapshot mean an
      // address was given out twice.
      if (networks.size() != copies.size()) duplicate_snapshots.fetch_add(1);
      (void)ns->GetNodeValues();
      for (const auto& n : ns->GetNodes()) (void)n->Value();
      (void)ns->GetNodeValue("resident1");
    }
  });
  threads.emplace_back([&] {  // state changes, as the sweep and the ping handler make them
    while (!stop.load()) {
      for (const auto& n : ns->GetNodes()) {
        // Set anew for each node, because a failed exchange writes the value it found into it.
        int32_t expected = kNodeUnavailable;
        n->State.compare_exchange_strong(expected, kNodeAvailable);
        n->State.store(kNodeUnavailable);
      }
      ns->NodeUnavailable("resident3");
    }
  });
  threads.emplace_back([&] {  // field updates, as a ping makes them
    int i = 0;
    while (!stop.load()) {
      for (const auto& n : ns->GetNodes()) {
        // GetNodes has already returned, so only the node's own lock is held here. Network is left
        // alone, as the duplicate check relies on it.
        std::lock_guard lock(n->locker);
        n->Hostname = "host" + std::to_string(i % 7);
        n->ExternalAddr = "127.0.0.1:" + std::to_string(1000 + i % 50);
        n->HardwareAddr = std::vector<uint8_t>{static_cast<uint8_t>(i)};
        n->Active = static_cast<uint8_t>(i & 1);
        n->Ping = std::chrono::system_clock::now();
      }
      if (auto r = ns->GetNode("resident5")) (void)r->ExternalEndpoint();
      ++i;
    }
  });

  // The first three threads, the adders, end by themselves. The others loop until stop is set, so
  // joining them before that would hang.
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
  stop.store(true);
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failed_adds.load(), 0);
  EXPECT_EQ(duplicate_snapshots.load(), 0);
  std::set<std::string> networks;
  for (const Node& c : ns->CopyNodes()) networks.insert(c.Network);
  EXPECT_EQ(networks.size(), static_cast<size_t>(kResident));
}

// Records come from a pool of blocks: each its own, with the line a ping
// reads starting a cache line; a dropped record's block serves the next one
// (memory stays bounded by the records alive), which starts empty; and
// threads may make and drop records at once.
TEST(NewNodeTest, RecordsAreDistinctAlignedReusedAndStartEmpty) {
  std::vector<std::shared_ptr<Node>> nodes;
  std::set<const void*> seen;
  for (int i = 0; i < 5000; ++i) {  // more than the first chunks hold
    nodes.push_back(NewNode());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&nodes.back()->locker) % 64, 0u) << i;
    // The vector keeps the records alive, so a repeated pointer would mean two live records in one
    // block.
    EXPECT_TRUE(seen.insert(nodes.back().get()).second) << i;
  }
  // Kept as a bare pointer so as not to hold the record; after the reset it is only compared, not
  // followed.
  Node* dropped = nodes[1234].get();
  dropped->ID = "old";
  dropped->Hostname = "old-host";
  dropped->State.store(kNodeAvailable);
  nodes[1234].reset();
  auto next = NewNode();
#if !defined(TAV_ADDRESS_SANITIZER)
  EXPECT_EQ(next.get(), dropped);  // the sanitizer's build allocates each on its own
#endif
  EXPECT_EQ(next->ID, "");
  EXPECT_EQ(next->Hostname, "");
  EXPECT_EQ(next->State.load(), kNodeUnavailable);
  EXPECT_EQ(next->Changes, 0u);

  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&bad, t] {
      std::vector<std::shared_ptr<Node>> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(NewNode());
        mine.back()->ID = std::to_string(t);
        // Drops the oldest record on every third turn, so blocks are returned and taken again
        // while other threads do the same. 667 are dropped and 1333 remain to be checked.
        if (i % 3 == 0) mine.erase(mine.begin());
      }
      // Each thread wrote its own number, so a block handed to two threads at once could show up
      // as a foreign ID.
      for (const auto& n : mine) bad += n->ID != std::to_string(t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zelt
