// Ping handling, events and the liveness sweep, with real UDP sockets on
// loopback standing in for nodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "testing/testing.h"
#include "zelt/fake_node.h"
#include "zelt/server.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

using fakes::FakeNode;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::New();
    cfg.Tunnel.InternalIP = "127.0.0.1";
    cfg.Tunnel.Port = 0;
    cfg.SecretKey = "test secret";
    cfg.Namespaces = {{"office", "10.8.0.1/24", ""}};
    server_ = std::make_shared<Server>(cfg, ServerOptions{.sweepPeriod = std::chrono::hours(1)});
    ASSERT_TRUE(server_->Start(tav::Cancellation::Background(), {}));
    ASSERT_NE(server_->UdpPort(), 0);
    ns_ = server_->getNamespace("office");
    ASSERT_TRUE(ns_);
  }
  void TearDown() override {
    server_->Stop();
    server_.reset();
  }

  std::shared_ptr<Node> Add(const std::string& id, uint8_t active) {
    auto n = std::make_shared<Node>();
    n->ID = id;
    n->Namespace = "office";
    n->Hostname = "host-" + id;
    n->Active = active;
    auto stored = ns_->AddNode(n);
    EXPECT_TRUE(stored);
    return *stored;
  }
  PingMessage PingFor(const std::string& id) { return PingMessage{.ID = id, .Namespace = "office"}; }

  std::shared_ptr<Server> server_;
  std::shared_ptr<Namespace> ns_;
};

TEST_F(EventsTest, FirstPingOfAdmittedNodeAnnouncesItsEndpoint) {
  FakeNode a;
  auto node = Add("a", 1);
  testing::internal::CaptureStdout();
  a.Ping(*server_, PingFor("a"));
  auto e = a.NextEvent(*server_);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "update");
  EXPECT_EQ(e->Namespace, "office");
  ASSERT_TRUE(e->NodeValue);
  EXPECT_EQ(e->NodeValue->ID, "a");
  EXPECT_EQ(e->NodeValue->IP, "10.8.0.1");
  EXPECT_EQ(e->NodeValue->Address, a.Addr());
  EXPECT_EQ(e->NodeValue->State, 1);
  auto ext = log.find("namespace office node host-a@a external address " + a.Addr());
  auto avail = log.find("namespace office node host-a@a available");
  ASSERT_NE(ext, std::string::npos) << log;
  ASSERT_NE(avail, std::string::npos) << log;
  EXPECT_LT(ext, avail);
  EXPECT_EQ(node->State.load(), 1);
}

TEST_F(EventsTest, WhatAPingChanges) {
  FakeNode a, a2, b;
  Add("a", 1);
  Add("b", 1);
  a.Ping(*server_, PingFor("a"));
  ASSERT_TRUE(a.NextEvent(*server_));
  b.Ping(*server_, PingFor("b"));  // b's announcement reaches a and b
  ASSERT_TRUE(a.NextEvent(*server_));
  ASSERT_TRUE(b.NextEvent(*server_));

  struct Case {
    std::string name;
    FakeNode* from;
    PingMessage ping;
    bool event;  // whether an update about a goes out
  };
  PingMessage hw = PingFor("a");
  hw.HardwareAddr = std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  PingMessage host = PingFor("a");
  host.Hostname = "laptop";
  PingMessage empty_host = PingFor("a");
  empty_host.Hostname = "";
  const Case cases[] = {
      {"same ping again", &a, PingFor("a"), false},
      {"new source port", &a2, PingFor("a"), true},
      {"hardware address", &a2, hw, true},
      {"same hardware again", &a2, hw, false},
      {"new host name", &a2, host, true},
      {"empty host name keeps the old", &a2, empty_host, false},
  };
  // A marker node pinging from alternate sockets: every marker ping changes
  // its endpoint, so it always makes an event, after a's ping in order.
  FakeNode m1, m2;
  Add("m", 1);
  bool flip = false;
  auto marker = [&] { (flip = !flip) ? m1.Ping(*server_, PingFor("m")) : m2.Ping(*server_, PingFor("m")); };
  marker();
  ASSERT_TRUE(b.NextEvent(*server_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    c.from->Ping(*server_, c.ping);
    marker();
    auto first = b.NextEvent(*server_);
    auto second = c.event ? b.NextEvent(*server_) : std::nullopt;
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first);
    if (c.event) {
      EXPECT_EQ(first->NodeValue->ID, "a");
      EXPECT_EQ(first->NodeValue->Address, c.from->Addr());
      first = second;
      ASSERT_TRUE(first);
    } else {
      EXPECT_EQ(log.find("node host-a@a"), std::string::npos) << log;
    }
    EXPECT_EQ(first->NodeValue->ID, "m");
    EXPECT_EQ(log.find("available"), std::string::npos) << log;
    while (a.NextEvent(*server_, 20ms) || a2.NextEvent(*server_, 20ms) || m1.NextEvent(*server_, 1ms) ||
           m2.NextEvent(*server_, 1ms)) {
    }
  }
  auto node = ns_->GetNode("a");
  EXPECT_EQ(node->Hostname, "laptop");
  EXPECT_EQ(HardwareAddrText(*node->HardwareAddr), "00:1a:2b:3c:4d:5e");
}

// The receive loop takes a node's repeated ping (the same bytes from the
// same source) as changing nothing only while nothing else changed the
// record since the ping's fields last matched it: whatever changed it
// meanwhile, the same bytes again restore what the ping says.
TEST_F(EventsTest, RepeatedPingsSeeWhatChangedMeanwhile) {
  FakeNode a, b, m1, m2;
  auto node = Add("a", 1);
  Add("b", 1);
  Add("m", 1);
  PingMessage ping = PingFor("a");
  ping.Hostname = "laptop";
  ping.InternalAddr = "192.168.1.5";
  ping.HardwareAddr = std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  b.Ping(*server_, PingFor("b"));
  ASSERT_TRUE(b.NextEvent(*server_));
  a.Ping(*server_, ping);
  ASSERT_TRUE(b.NextEvent(*server_));
  bool flip = false;
  auto marker = [&] { (flip = !flip) ? m1.Ping(*server_, PingFor("m")) : m2.Ping(*server_, PingFor("m")); };

  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    bool event;  // whether an update about a goes out
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"the record overwritten with other fields",
       [&] {
         Node other = *node;
         other.Hostname = "old";
         other.InternalAddr = "192.168.1.9";
         other.ExternalAddr = "127.0.0.1:1";
         other.HardwareAddr = std::vector<uint8_t>{2, 0, 0, 0, 0, 1};
         *node = other;
       },
       true},
      {"nothing again", [] {}, false},
      {"marked unavailable", [&] { ns_->NodeUnavailable("a"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    a.Ping(*server_, ping);
    marker();
    auto first = b.NextEvent(*server_);
    ASSERT_TRUE(first);
    if (c.event) {
      EXPECT_EQ(first->NodeValue->ID, "a");
      EXPECT_EQ(first->NodeValue->Address, a.Addr());
      first = b.NextEvent(*server_);
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->NodeValue->ID, "m");
    {
      std::lock_guard lock(node->locker);
      EXPECT_EQ(node->Hostname, "laptop");
      EXPECT_EQ(node->InternalAddr, "192.168.1.5");
      EXPECT_EQ(node->ExternalAddr, a.Addr());
      EXPECT_EQ(node->HardwareAddr, ping.HardwareAddr);
    }
    EXPECT_EQ(node->State.load(), kNodeAvailable);
    while (a.NextEvent(*server_, 20ms) || m1.NextEvent(*server_, 1ms) || m2.NextEvent(*server_, 1ms)) {
    }
  }
}

TEST_F(EventsTest, APingReachesTheRecordNowUnderItsId) {
  // The receive loop remembers the records pings reached; a node removed
  // and registered again under the same id is a new record, whether its
  // pings come from a new socket or are the very bytes sent before.
  FakeNode a, a2;
  auto first = Add("a", 1);
  a.Ping(*server_, PingFor("a"));
  ASSERT_TRUE(a.NextEvent(*server_));
  ASSERT_EQ(first->State.load(), 1);

  ASSERT_TRUE(server_->deleteNamespaceNode(*ns_, first));
  auto second = Add("a", 1);
  ASSERT_NE(second.get(), first.get());
  a2.Ping(*server_, PingFor("a"));
  // The removal's "delete" may reach the new endpoint first.
  auto e = a2.NextEvent(*server_);
  if (e && e->Action == "delete") e = a2.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "update");
  EXPECT_EQ(second->State.load(), 1);
  {
    std::lock_guard lock(second->locker);
    EXPECT_EQ(second->ExternalAddr, a2.Addr());
  }
  {
    std::lock_guard lock(first->locker);
    EXPECT_EQ(first->ExternalAddr, a.Addr()) << "the removed record was pinged";
  }

  // The first socket again, with the very bytes it sent to the old record.
  a.Ping(*server_, PingFor("a"));
  e = a.NextEvent(*server_);
  if (e && e->Action == "delete") e = a.NextEvent(*server_);
  ASSERT_TRUE(e) << "the ping reached the removed record";
  EXPECT_EQ(e->NodeValue->Address, a.Addr());
  std::lock_guard lock(second->locker);
  EXPECT_EQ(second->ExternalAddr, a.Addr());
}

TEST_F(EventsTest, PingsThatChangeNothingVisible) {
  FakeNode a, b;
  auto inactive = Add("a", 0);
  Add("b", 1);
  testing::internal::CaptureStdout();
  a.Ping(*server_, PingFor("a"));                                   // not admitted: no event
  a.Ping(*server_, PingMessage{.ID = "a", .Namespace = "nowhere"});  // namespace not served
  a.Ping(*server_, PingFor("stranger"));                            // id not registered
  b.Ping(*server_, PingFor("b"));                                   // marker
  auto e = b.NextEvent(*server_);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->NodeValue->ID, "b");
  EXPECT_EQ(inactive->State.load(), 1);  // the ping still makes it available
  EXPECT_EQ(log.find("stranger"), std::string::npos);
  EXPECT_EQ(log.find("nowhere"), std::string::npos);
}

TEST_F(EventsTest, SweepAnnouncesEveryNodeToEveryNode) {
  FakeNode fa, fb, fc;
  auto a = Add("a", 1);
  auto b = Add("b", 1);
  auto c = Add("c", 0);
  for (auto& [node, fake] : {std::pair{a, &fa}, {b, &fb}, {c, &fc}}) {
    std::lock_guard lock(node->locker);
    node->ExternalAddr = fake->Addr();
  }
  a->Ping = std::chrono::system_clock::now();
  a->State = 1;
  b->State = 1;  // silent since forever: times out
  testing::internal::CaptureStdout();
  server_->issueNamespaceState(*ns_, nullptr);
  for (FakeNode* f : {&fa, &fb, &fc}) {
    std::map<std::string, EventMessage> got;
    for (int i = 0; i < 3; ++i) {
      auto e = f->NextEvent(*server_);
      ASSERT_TRUE(e);
      got[e->NodeValue->ID] = *e;
    }
    EXPECT_EQ(got["a"].Action, "update");
    EXPECT_EQ(got["a"].NodeValue->State, 1);
    EXPECT_EQ(got["b"].Action, "update");
    EXPECT_EQ(got["b"].NodeValue->State, 0);
    EXPECT_EQ(got["c"].Action, "delete");
    EXPECT_EQ(got["c"].NodeValue->Address, fc.Addr());
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("namespace office node host-b@b timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("host-a@a timeout"), std::string::npos);
}

TEST_F(EventsTest, ExcludedNodeIsNotReannouncedAndNodesWithoutEndpointGetNothing) {
  FakeNode fx, fy;
  auto x = Add("x", 1);
  auto y = Add("y", 1);
  auto silent = Add("z", 1);  // no external address: announced, receives nothing
  for (auto& [node, fake] : {std::pair{x, &fx}, {y, &fy}}) {
    std::lock_guard lock(node->locker);
    node->ExternalAddr = fake->Addr();
  }
  server_->issueNamespaceState(*ns_, x.get());
  std::set<std::string> about;
  for (int i = 0; i < 2; ++i) {
    auto e = fy.NextEvent(*server_);
    ASSERT_TRUE(e);
    about.insert(e->NodeValue->ID);
    if (e->NodeValue->ID == "z") {
      EXPECT_EQ(e->NodeValue->State, 0);
      EXPECT_EQ(e->NodeValue->Address, "");
    }
  }
  EXPECT_EQ(about, (std::set<std::string>{"y", "z"}));
}

TEST_F(EventsTest, ManagementOperations) {
  FakeNode fa, fb;
  auto a = Add("a", 1);
  auto b = Add("b", 1);
  for (auto& [node, fake] : {std::pair{a, &fa}, {b, &fb}}) {
    std::lock_guard lock(node->locker);
    node->ExternalAddr = fake->Addr();
  }
  // Inactive on an unavailable node only clears Active.
  server_->inactiveNamespaceNode(*ns_, *a);
  EXPECT_EQ(a->Active, 0);
  // Unavailable announces the node with state 0.
  b->State = 1;
  server_->unavailableNamespaceNode(*ns_, *b);
  auto e = fa.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "update");
  EXPECT_EQ(e->NodeValue->ID, "b");
  EXPECT_EQ(e->NodeValue->State, 0);
  // Inactive on an available node announces a delete without hardware address.
  b->State = 1;
  server_->inactiveNamespaceNode(*ns_, *b);
  e = fa.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "delete");
  EXPECT_FALSE(e->NodeValue->HardwareAddr.has_value());
  // Delete without a store: no error, the node is gone, a delete goes out.
  EXPECT_TRUE(server_->deleteNamespaceNode(*ns_, a));
  EXPECT_EQ(ns_->GetNode("a"), nullptr);
  for (const char* earlier : {"update", "delete"}) {  // b heard about itself too
    e = fb.NextEvent(*server_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Action, earlier);
    EXPECT_EQ(e->NodeValue->ID, "b");
  }
  e = fb.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "delete");
  EXPECT_EQ(e->NodeValue->ID, "a");
}

TEST_F(EventsTest, NothingIsSentAfterStop) {
  FakeNode fa;
  auto a = Add("a", 1);
  {
    std::lock_guard lock(a->locker);
    a->ExternalAddr = fa.Addr();
  }
  server_->Stop();
  server_->unavailableNamespaceNode(*ns_, *a);  // gives up at once: the server is stopping
  server_->issueNamespaceState(*ns_, nullptr);
  EXPECT_FALSE(fa.NextEvent(*server_, 300ms).has_value());
}

// A restart's first pings each queue an update: with the event queue full,
// the receive loop goes on handling pings (the kernel would drop them
// otherwise), and every update still reaches the peers once there is room.
TEST_F(EventsTest, ReceiveLoopNeverWaitsForRoomInTheEventQueue) {
  constexpr size_t kNodes = kEventQueueSize + 72;
  FakeNode watcher;
  Add("watcher", 1);
  watcher.Ping(*server_, PingFor("watcher"));
  ASSERT_TRUE(watcher.NextEvent(*server_));
  auto x = Add("x", 1);
  std::vector<std::unique_ptr<FakeNode>> fakes;
  std::vector<std::shared_ptr<Node>> nodes;
  for (size_t i = 0; i < kNodes; ++i) {
    fakes.push_back(std::make_unique<FakeNode>());
    nodes.push_back(Add("n" + std::to_string(i), 1));
  }
  // The event loop stops inside its next broadcast, which reads every
  // member under its lock; "x" sends nothing, so no ping needs its lock.
  std::unique_lock hold(x->locker);
  for (size_t i = 0; i < kNodes; ++i) fakes[i]->Ping(*server_, PingFor("n" + std::to_string(i)));
  const bool allHandled = testkit::Eventually([&] {
    return std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n->State.load() == kNodeAvailable; });
  });
  const size_t depth = server_->EventQueueDepth();
  // Every node heard of, by the watcher, once the event loop goes on.
  std::set<std::string> heard;
  std::thread listener([&] {
    while (heard.size() < kNodes) {
      auto e = watcher.NextEvent(*server_, 5s);
      if (!e) return;
      if (e->Action == "update" && e->NodeValue && e->NodeValue->ID[0] == 'n') heard.insert(e->NodeValue->ID);
    }
  });
  hold.unlock();
  listener.join();
  ASSERT_TRUE(allHandled) << "the receive loop waited for room in the event queue";
  EXPECT_EQ(depth, kEventQueueSize);
  EXPECT_EQ(heard.size(), kNodes);
}

// Pings, sweeps and management at once; run under ThreadSanitizer.
TEST_F(EventsTest, ConcurrentPingsSweepsAndManagement) {
  std::vector<std::unique_ptr<FakeNode>> fakes;
  for (int i = 0; i < 8; ++i) {
    fakes.push_back(std::make_unique<FakeNode>());
    Add("n" + std::to_string(i), i % 2);
  }
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      for (int i = 0; i < 8; ++i) fakes[i]->Ping(*server_, PingFor("n" + std::to_string(i)));
    }
  });
  std::thread sweeper([&] {
    for (int round = 0; round < 20; ++round) server_->issueNamespaceState(*ns_, nullptr);
  });
  std::thread manager([&] {
    for (int round = 0; round < 50; ++round) {
      auto n = ns_->GetNode("n" + std::to_string(round % 8));
      if (!n) continue;
      server_->unavailableNamespaceNode(*ns_, *n);
      server_->inactiveNamespaceNode(*ns_, *n);
      ns_->CopyNodes();
    }
  });
  std::thread drain([&] {
    while (!stop) {
      for (auto& f : fakes) f->NextEvent(*server_, 1ms);
    }
  });
  pinger.join();
  sweeper.join();
  manager.join();
  stop = true;
  drain.join();
  // Every node is still there, each withdrawn by the manager, whatever the
  // pings did meanwhile, and every event has left the queue.
  auto nodes = ns_->CopyNodes();
  EXPECT_EQ(nodes.size(), 8u);
  for (const auto& n : nodes) {
    EXPECT_EQ(n.Active, 0) << n.ID;
    EXPECT_TRUE(n.State == kNodeAvailable || n.State == kNodeUnavailable) << n.ID;
  }
  EXPECT_TRUE(testkit::Eventually([&] { return server_->EventQueueDepth() == 0; }));
}

TEST(HardwareAddrTextTest, Forms) {
  EXPECT_EQ(HardwareAddrText({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(HardwareAddrText({}), "");
  EXPECT_EQ(HardwareAddrText({0xff}), "ff");
}

}  // namespace
}  // namespace zelt
