// Namespaces and nodes in a real Redis server.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "zelt/server.h"
#include "testing/redis.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using testkit::Raw;

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = testkit::SharedAddress();
    if (address_.empty()) ZELT_SKIP_OR_FAIL("ZELT_TEST_REDIS is not set");
    // A namespace name of this test alone: tests share the server.
    ns_ = "t" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (address_.empty()) return;
    for (const auto& key : store::Client(testkit::At(address_)).Keys("zelt:namespace:" + ns_ + ":*")) {
      Raw(address_, {"DEL", key});
    }
  }

  std::shared_ptr<Server> Make(const std::string& cidr = "10.8.0.1/24") {
    config::Config cfg = config::New();
    cfg.Tunnel.InternalIP = "127.0.0.1";
    cfg.Tunnel.Port = 0;
    cfg.SecretKey = "s";
    cfg.Redis.Address = address_;
    cfg.Namespaces = {{ns_, cidr, ""}};
    auto s = std::make_shared<Server>(cfg);
    auto st = s->Start(tav::Cancellation::Background(), {});
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return s;
  }

  std::shared_ptr<Node> Register(Server& s, const std::string& id, uint8_t active = 0, const std::string& net = "") {
    auto ns = s.getNamespace(ns_);
    auto n = std::make_shared<Node>();
    n->ID = id;
    n->Namespace = ns_;
    n->Hostname = "host-" + id;
    n->InternalAddr = "192.168.1.5";
    n->Network = net;
    n->Active = active;
    auto added = ns->AddNode(n);
    EXPECT_TRUE(added);
    s.PersistNode(*ns, **added);
    return *added;
  }

  std::string Hash(const std::string& key) { return Raw(address_, {"HGETALL", key}); }

  std::string address_, ns_;
};

TEST_F(PersistTest, CleanStopWritesTheSpecifiedFieldsAndRestartRestores) {
  int32_t cursor;
  {
    auto s = Make();
    Register(*s, "a", 1);
    Register(*s, "b", 0);
    cursor = s->getNamespace(ns_)->Cursor();
    s->Stop();
  }
  EXPECT_EQ(Hash(NamespaceInfoKey(ns_)), "name," + ns_ + ",cidr,10.8.0.0/24,cursor," + std::to_string(cursor));
  EXPECT_EQ(Hash(NodeKey(ns_, "a")),
            "id,a,network,10.8.0.1/24,hostname,host-a,internal_addr,192.168.1.5,external_addr,,active,1");
  EXPECT_EQ(Hash(NodeKey(ns_, "b")),
            "id,b,network,10.8.0.2/24,hostname,host-b,internal_addr,192.168.1.5,external_addr,,active,0");

  auto s = Make();
  auto ns = s->getNamespace(ns_);
  auto a = ns->GetNode("a");
  auto b = ns->GetNode("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Network, "10.8.0.1/24");
  EXPECT_EQ(a->Active, 1);
  EXPECT_EQ(a->State.load(), 0);  // unavailable until it pings
  EXPECT_EQ(b->Network, "10.8.0.2/24");
  EXPECT_EQ(b->Active, 0);
  s->Stop();
}

TEST_F(PersistTest, ChangesReachTheStoreWithoutAStop) {
  {
    auto s = Make();
    auto a = Register(*s, "a");
    {
      std::lock_guard lock(a->locker);
      a->Active = 1;  // as an operator's admission does
    }
    s->PersistNode(*s->getNamespace(ns_), *a);
    ASSERT_TRUE(s->FlushStore(10s));
    // The server is dropped without Stop, as a crash would leave it.
  }
  auto s = Make();
  auto a = s->getNamespace(ns_)->GetNode("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Active, 1);
  EXPECT_EQ(a->Network, "10.8.0.1/24");
  s->Stop();
}

TEST_F(PersistTest, LoadRules) {
  // Passed over and left in the store: no network, no id.
  Raw(address_, {"HSET", NodeKey(ns_, "nonet"), "id", "nonet", "hostname", "h"});
  Raw(address_, {"HSET", NodeKey(ns_, "noid"), "network", "10.8.0.9/24"});
  // Kept as stored, though the configured block changed.
  Raw(address_, {"HSET", NodeKey(ns_, "old"), "id", "old", "network", "10.7.0.3/24", "active", "x"});
  Raw(address_, {"HSET", NamespaceInfoKey(ns_), "cursor", "17"});
  auto s = Make("10.9.0.1/24");
  auto ns = s->getNamespace(ns_);
  EXPECT_EQ(ns->GetNode("nonet"), nullptr);
  EXPECT_EQ(ns->GetNode("noid"), nullptr);
  auto old = ns->GetNode("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Network, "10.7.0.3/24");
  EXPECT_EQ(old->Active, 0);  // "x" is no integer
  EXPECT_EQ(ns->Cursor(), 17);
  EXPECT_EQ(Register(*s, "new")->Network, "10.9.0.1/24");
  EXPECT_NE(Hash(NodeKey(ns_, "nonet")), "");
  s->Stop();
  EXPECT_NE(Hash(NodeKey(ns_, "nonet")), "");
}

// Stored node number i (from 1) with all six fields, its address in a /16.
store::Fields StoredNode(int i) {
  const std::string id = "n" + std::to_string(i);
  return {{"id", id},
          {"network", "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/16"},
          {"hostname", "host-" + id},
          {"internal_addr", "192.168.1." + std::to_string(i % 250)},
          {"external_addr", "203.0.113.7:" + std::to_string(1000 + i)},
          {"active", std::to_string(i % 2)}};
}

// Namespaces whose nodes are read in one round trip, several, or none:
// every stored node comes back with the fields it was stored with.
TEST_F(PersistTest, EveryStoredNodeIsLoadedWhateverTheNamespaceSize) {
  store::Client client(testkit::At(address_));
  const int batch = static_cast<int>(kPreloadBatchNodes);
  for (int count : {0, 1, batch - 1, batch, batch + 1, 2 * batch + 3}) {
    SCOPED_TRACE(count);
    store::Batch seed;
    for (int i = 1; i <= count; ++i) seed.HSet(NodeKey(ns_, "n" + std::to_string(i)), StoredNode(i));
    ASSERT_TRUE(client.Pipeline(seed));
    auto s = Make("10.8.0.1/16");
    auto ns = s->getNamespace(ns_);
    EXPECT_EQ(ns->GetNodes().size(), static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {
      const store::Fields want = StoredNode(i);
      auto n = ns->GetNode(want[0].second);
      ASSERT_TRUE(n) << want[0].second;
      const store::Fields got = {{"id", n->ID},
                                 {"network", n->Network},
                                 {"hostname", n->Hostname},
                                 {"internal_addr", n->InternalAddr},
                                 {"external_addr", n->ExternalAddr},
                                 {"active", std::to_string(n->Active)}};
      ASSERT_EQ(got, want);
      EXPECT_EQ(n->Namespace, ns_);
      EXPECT_EQ(n->State.load(), kNodeUnavailable);
    }
    s->Stop();
    for (const auto& key : client.Keys("zelt:namespace:" + ns_ + ":*")) (void)client.Del(key);
  }
}

// The start reads and writes the same keys and fields, in the same order,
// as it would one command at a time: only the round trips are fewer.
TEST_F(PersistTest, PreloadSendsItsCommandsInTheirOrder) {
  store::Client client(testkit::At(address_));
  const int count = static_cast<int>(kPreloadBatchNodes) + 2;
  std::set<std::string> stored;
  store::Batch seed;
  for (int i = 1; i <= count; ++i) {
    stored.insert(NodeKey(ns_, "n" + std::to_string(i)));
    seed.HSet(NodeKey(ns_, "n" + std::to_string(i)), StoredNode(i));
  }
  seed.HSet(NamespaceInfoKey(ns_), {{"cursor", "7"}});
  ASSERT_TRUE(client.Pipeline(seed));

  testkit::Monitor monitor(address_);
  ASSERT_TRUE(monitor.Watching());
  auto s = Make("10.8.0.1/16");
  const size_t want = 3 + 6 * static_cast<size_t>(count);
  auto seen = monitor.Next("zelt:namespace:" + ns_ + ":", want, 20s);
  ASSERT_EQ(seen.size(), want);
  const std::string info = NamespaceInfoKey(ns_);
  EXPECT_EQ(seen[0], "HGET " + info + " cursor");
  EXPECT_EQ(seen[1], "HSET " + info + " name " + ns_ + " cidr 10.8.0.0/16");
  EXPECT_EQ(seen[2], "KEYS zelt:namespace:" + ns_ + ":node:*");
  std::set<std::string> read;
  for (size_t at = 3; at < want; at += 6) {
    const std::string key = seen[at].substr(5, seen[at].rfind(' ') - 5);
    read.insert(key);
    const char* fields[] = {"id", "network", "hostname", "internal_addr", "external_addr", "active"};
    for (size_t f = 0; f < 6; ++f) EXPECT_EQ(seen[at + f], "HGET " + key + " " + fields[f]) << at;
  }
  EXPECT_EQ(read, stored);
  EXPECT_EQ(s->getNamespace(ns_)->Cursor(), 7);
  s->Stop();
}

// Malformed entries among several round trips of reads spoil only
// themselves; addresses claimed twice are moved, and the move is stored.
TEST_F(PersistTest, MalformedEntriesAmongManyAreSkippedAlone) {
  store::Client client(testkit::At(address_));
  const int good = static_cast<int>(kPreloadBatchNodes) + 10;
  std::map<std::string, std::string> loadable;  // id to stored network
  store::Batch seed;
  for (int i = 1; i <= good; ++i) {
    const store::Fields f = StoredNode(i);
    loadable[f[0].second] = f[1].second;
    seed.HSet(NodeKey(ns_, f[0].second), f);
  }
  const std::string takenNet = StoredNode(5)[1].second;
  struct Case {
    std::string key;
    store::Fields fields;
    bool loaded;
  };
  const Case cases[] = {
      {"noid", {{"network", "10.8.9.1/16"}}, false},
      {"nonet", {{"id", "nonet"}, {"hostname", "h"}}, false},
      {"badactive", {{"id", "badactive"}, {"network", "10.8.9.2/16"}, {"active", "x"}}, true},
      // Claims the address of n5: whichever comes second gets a new one.
      {"taken", {{"id", "taken"}, {"network", takenNet}, {"active", "1"}}, true},
      // A second record of n7 under another key: loaded once.
      {"n7-copy", {{"id", "n7"}, {"network", StoredNode(7)[1].second}}, false},
  };
  for (const auto& c : cases) {
    seed.HSet(NodeKey(ns_, c.key), c.fields);
    if (c.loaded) loadable[c.key] = c.fields[1].second;
  }
  ASSERT_TRUE(client.Pipeline(seed));
  ASSERT_EQ(Raw(address_, {"SET", NodeKey(ns_, "string"), "not a hash"}), "OK");

  auto s = Make("10.8.0.1/16");
  auto ns = s->getNamespace(ns_);
  ASSERT_TRUE(ns->GetNode("badactive"));
  EXPECT_EQ(ns->GetNode("badactive")->Active, 0);
  auto nodes = ns->GetNodes();
  EXPECT_EQ(nodes.size(), loadable.size());
  ASSERT_TRUE(s->FlushStore(10s));
  std::set<std::string> addresses, moved;
  for (const auto& n : nodes) {
    SCOPED_TRACE(n->ID);
    ASSERT_TRUE(loadable.contains(n->ID));
    EXPECT_TRUE(addresses.insert(n->Network).second) << "address given twice: " << n->Network;
    if (n->Network == loadable[n->ID]) continue;
    moved.insert(n->ID);
    EXPECT_EQ(Raw(address_, {"HGET", NodeKey(ns_, n->ID), "network"}), n->Network);
  }
  // A fresh address may be one a node read later had stored: it moves too.
  EXPECT_TRUE(moved.contains("n5") || moved.contains("taken"));
  s->Stop();
  EXPECT_EQ(Raw(address_, {"GET", NodeKey(ns_, "string")}), "not a hash");
  EXPECT_EQ(Raw(address_, {"HGET", NodeKey(ns_, "nonet"), "hostname"}), "h");  // passed over, left in place
}

TEST_F(PersistTest, DeletionRemovesTheKeyAtOnceAndStopDoesNotWriteItBack) {
  auto s = Make();
  auto a = Register(*s, "a");
  ASSERT_TRUE(s->FlushStore(10s));
  ASSERT_NE(Hash(NodeKey(ns_, "a")), "");
  auto ns = s->getNamespace(ns_);
  EXPECT_TRUE(s->deleteNamespaceNode(*ns, a));
  EXPECT_EQ(Hash(NodeKey(ns_, "a")), "");
  s->Stop();
  EXPECT_EQ(Hash(NodeKey(ns_, "a")), "");
}

// A ping that found the node just before its deletion writes it only
// after the deletion: the write must not bring the record back.
TEST_F(PersistTest, AWriteOfADeletedNodeNeverLandsAfterItsDeletion) {
  auto s = Make();
  auto a = Register(*s, "a");
  auto ns = s->getNamespace(ns_);
  ASSERT_TRUE(s->FlushStore(10s));
  EXPECT_TRUE(s->deleteNamespaceNode(*ns, a));
  s->PersistNode(*ns, *a);  // what the late ping does with the record it holds
  ASSERT_TRUE(s->FlushStore(10s));
  EXPECT_EQ(Hash(NodeKey(ns_, "a")), "");
  // The same id registered again is a new node and is written.
  Register(*s, "a");
  ASSERT_TRUE(s->FlushStore(10s));
  EXPECT_NE(Hash(NodeKey(ns_, "a")), "");
  s->Stop();
}

// Changes made in memory only (no write-through) reach the store at stop:
// many more nodes than one write batch, none lost.
TEST_F(PersistTest, StopWritesEveryChangedNode) {
  constexpr int kNodes = 600;
  auto s = Make("10.8.0.1/16");
  auto ns = s->getNamespace(ns_);
  for (int i = 1; i <= kNodes; ++i) {
    Register(*s, "n" + std::to_string(i), 0, StoredNode(i)[1].second);
  }
  ASSERT_TRUE(s->FlushStore(10s));
  for (const auto& n : ns->GetNodes()) {
    std::lock_guard lock(n->locker);
    n->Active = 1;
    n->ExternalAddr = "198.51.100.1:" + n->ID.substr(1);
  }
  ASSERT_TRUE(s->Stop());
  store::Client client(testkit::At(address_));
  store::Batch check;
  for (int i = 1; i <= kNodes; ++i) {
    check.HGet(NodeKey(ns_, "n" + std::to_string(i)), "active");
    check.HGet(NodeKey(ns_, "n" + std::to_string(i)), "external_addr");
  }
  auto got = client.Pipeline(check);
  ASSERT_TRUE(got);
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_EQ((*got)[2 * i].String(), "1") << i + 1;
    ASSERT_EQ((*got)[2 * i + 1].String(), "198.51.100.1:" + std::to_string(i + 1));
  }
}

// The store dies before the stop: Stop reports the writes it could not make
// and ends in bounded time.
TEST(PersistStopTest, StoreGoneAtStopIsReported) {
  if (!testkit::RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  testkit::RedisServer server;
  ASSERT_TRUE(server.Start());
  config::Config cfg = config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = "s";
  cfg.Redis.Address = server.address();
  cfg.Namespaces = {{"office", "10.8.0.1/24", ""}};
  auto s = std::make_shared<Server>(cfg);
  ASSERT_TRUE(s->Start(tav::Cancellation::Background(), {}));
  ASSERT_TRUE(s->FlushStore(10s));
  server.Stop();

  const auto start = std::chrono::steady_clock::now();
  auto st = s->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "store: 1 writes not made at stop");  // the namespace's information
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopWriteWait + 5s);
}

TEST(PersistStartTest, SentinelsWithoutAMasterNameFailStart) {
  config::Config cfg = config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.Redis.Sentinels = {"127.0.0.1:26379"};
  auto s = std::make_shared<Server>(cfg);
  auto st = s->Start(tav::Cancellation::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "redis: sentinels given without a masterName");
}

TEST(PersistStartTest, UnreachableStoreFailsStart) {
  config::Config cfg = config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.Redis.Address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  cfg.Redis.Password = "hunter2";
  auto s = std::make_shared<Server>(cfg);
  auto st = s->Start(tav::Cancellation::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(cfg.Redis.Address), std::string::npos) << st.error().text();
  EXPECT_EQ(st.error().text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace zelt
