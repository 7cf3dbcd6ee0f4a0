// Namespaces and nodes in a real Redis server.
#include <gtest/gtest.h>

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
