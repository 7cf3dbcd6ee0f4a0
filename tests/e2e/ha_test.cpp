// Two instances of the real binary, configured alike, take turns through
// the lease: the standby binds nothing until the active is gone, then
// serves what the active acknowledged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "tav/entry/cli/testing.h"
#include "tests/e2e/node.h"
#include "tests/e2e/process.h"
#include "testing/redis.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::Raw;
using testkit::RedisServer;

class HaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
    ASSERT_TRUE(master_.Start());
    // Acknowledged writes wait for one replica.
    ASSERT_TRUE(replica_.Start(0, {"--replicaof", "127.0.0.1", std::to_string(master_.port())}));
    ASSERT_TRUE(Eventually([&] { return Raw(master_.address(), {"INFO", "replication"}).find("state=online") != std::string::npos; }, 10s));
    text_ = ("tunnel:\n  internalIP: \"127.0.0.1\"\n  port: " + std::to_string(udp_) +
                     "\nsecretKey: \"ha secret\"\nredis:\n  address: \"" + master_.address() +
                     "\"\nha:\n  enabled: true\nnamespaces:\n  - name: office\n    cidr: 10.8.0.1/24\n");
    yaml_ = TempFile(text_);
  }
  void TearDown() override {
    for (auto* p : {&a_, &b_}) {
      if (*p && (*p)->Wait(0ms) == -1) {
        (*p)->Signal(SIGTERM);
        (*p)->Wait();
      }
    }
  }

  std::unique_ptr<Process> Launch(const std::string& yaml) {
    return std::make_unique<Process>(Binary(), std::vector<std::string>{"-config", yaml},
                                     std::map<std::string, std::string>{{"QEN_DISABLE_LOG_COLOR", "true"},
                                                                        {"QEN_ADDRESS", "127.0.0.1"},
                                                                        {"QEN_PORT", std::to_string(port_)}});
  }

  std::string Register(const std::string& id) {
    return BodyOf(HttpRequest(port_, "POST", "/namespace/office/register",
                              "{\"id\":\"" + id + "\",\"hostname\":\"h" + id + "\"}",
                              "Content-Type: application/json\r\n"));
  }
  std::string Nodes() { return BodyOf(HttpRequest(port_, "GET", "/cgi/namespace/nodes/office")); }

  RedisServer master_, replica_;
  int port_ = FreePort(SOCK_STREAM);
  int udp_ = FreePort(SOCK_DGRAM);
  std::string text_, yaml_;  // the configuration, and its file
  std::unique_ptr<Process> a_, b_;
};

// kill -9 of the active: the standby takes the lease once it expires and
// serves the node the active registered and admitted, at the same address.
TEST_F(HaTest, TheStandbyTakesOverAKilledActiveWithWhatItAcknowledged) {
  a_ = Launch(yaml_);
  ASSERT_NE(a_->WaitLine("server started", 10s), "");
  b_ = Launch(yaml_);
  ASSERT_NE(b_->WaitLine("ha standby", 10s), "");
  EXPECT_EQ(b_->WaitLine("server listen on", 500ms), "") << "a standby binds nothing";

  const std::string reply = Register("n1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"re("network":"([0-9./]+)")re"))) << reply;
  const std::string network = m[1];
  {
    tav::entry::cli::testing::FrameClient op(static_cast<uint16_t>(port_));
    ASSERT_EQ(op.Command("use office"), "OK");
    ASSERT_EQ(op.Command("node active n1"), "OK");
  }
  // Acknowledged means stored: nothing waits for a background write here.
  EXPECT_EQ(Raw(master_.address(), {"HGET", "zelt:namespace:office:node:n1", "active"}), "1");

  a_->Signal(SIGKILL);
  ASSERT_EQ(a_->Wait(), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_NE(b_->WaitLine("server started", 15s), "");
  std::string nodes;
  ASSERT_TRUE(Eventually([&] { return (nodes = Nodes()).find("\"id\":\"n1\"") != std::string::npos; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_TRUE(std::regex_search(nodes, std::regex(R"(\{"id":"n1",[^}]*"network":")" + network + R"(",[^}]*"active":1\})")))
      << nodes;
  EXPECT_NE(b_->WaitLine("ha active: lease epoch 2", 1ms), "");
}

// SIGSTOP of the active: it wakes only after the standby has taken over,
// still holding both ports. The new active shares them and takes every
// new connection and datagram; the old one, woken, answers nothing and
// exits fenced.
TEST_F(HaTest, TheStandbyTakesTheTrafficOfAFrozenActive) {
  a_ = Launch(yaml_);
  ASSERT_NE(a_->WaitLine("server started", 10s), "");
  b_ = Launch(yaml_);
  ASSERT_NE(b_->WaitLine("ha standby", 10s), "");
  ASSERT_EQ(Register("n1").rfind("{\"code\":0,", 0), 0u);

  a_->Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_NE(b_->WaitLine("server started", 15s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s) << "the frozen active's ports held the standby back";
  // Sources spread over the port's sockets by their address: several
  // connections and several pings, each from a port of its own.
  for (int i = 0; i < 8; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_NE(Nodes().find("\"id\":\"n1\""), std::string::npos) << "request " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "request " << i << " waited on the frozen active";
    const std::string from = SendPing(udp_, zelt::DeriveKey("ha secret"), "n1", "office");
    ASSERT_NE(from, "");
    EXPECT_TRUE(Eventually([&] { return Nodes().find("\"external_addr\":\"" + from + "\"") != std::string::npos; }, 2s))
        << "ping " << i << " went to the frozen active";
  }

  a_->Signal(SIGCONT);
  EXPECT_EQ(a_->Wait(5s), 3);
  EXPECT_NE(a_->WaitLine("ha fenced", 1ms), "");
  EXPECT_NE(Nodes().find("\"id\":\"n1\""), std::string::npos) << "the new active serves on";
}

// The floating address follows the lease whatever ends a turn: a start
// that fails once the lease is taken gives it back at once and runs
// onStandby, and an instance that starts as a standby runs onStandby too,
// for an address a killed process may have left on its machine.
TEST_F(HaTest, OnStandbyRunsWheneverATurnEndsOrNeverBegins) {
  const std::string marks = TempFile("", ".log");
  std::string yaml = text_;
  const std::string hooks = "  onActive: [sh, -c, \"echo active >> " + marks + "\"]\n  onStandby: [sh, -c, \"echo standby >> " +
                            marks + "\"]\n";
  yaml.insert(yaml.find("  enabled: true\n") + 16, hooks);
  yaml = TempFile(yaml);
  auto read = [&] {
    std::ifstream in(marks);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  {
    // Another program holds the HTTP port, so the start fails after the
    // lease was taken, once the wait for the port is over.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port_));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    a_ = Launch(yaml);
    ASSERT_NE(a_->WaitLine("ha active: lease epoch 1", 10s), "") << ::testing::PrintToString(a_->Lines());
    EXPECT_EQ(a_->Wait(30s), 1);
    ::close(blocker);
  }
  EXPECT_EQ(Raw(master_.address(), {"EXISTS", "zelt:lease"}), "0") << "given back, not left to expire";
  EXPECT_EQ(read(), "active\nstandby\n");

  a_ = Launch(yaml);
  ASSERT_NE(a_->WaitLine("server started", 10s), "");
  b_ = Launch(yaml);
  ASSERT_NE(b_->WaitLine("ha standby", 10s), "");
  EXPECT_TRUE(Eventually([&] { return read() == "active\nstandby\nactive\nstandby\n"; }, 5s)) << read();
}

// With no replica to confirm it, a registration is refused within the
// time allowed, and nothing of it is kept: not in memory, not in Redis.
TEST_F(HaTest, WithoutAReplicaARegistrationIsNotAcknowledged) {
  a_ = Launch(yaml_);
  ASSERT_NE(a_->WaitLine("server started", 10s), "");
  ASSERT_NE(Register("kept").find("\"code\":0,"), std::string::npos);
  replica_.Stop();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Register("lost").rfind(R"({"code":5003,"reason":"store unavailable: )", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  const std::string nodes = Nodes();
  EXPECT_NE(nodes.find("\"id\":\"kept\""), std::string::npos) << nodes;
  EXPECT_EQ(nodes.find("\"id\":\"lost\""), std::string::npos) << nodes;
  // The write reached the master, unconfirmed: it is taken back.
  EXPECT_EQ(Raw(master_.address(), {"EXISTS", "zelt:namespace:office:node:lost"}), "0");
}

// Start-up refuses what would break a takeover, and a standby stops on a
// signal without ever binding.
TEST_F(HaTest, ConfigurationErrorsAndAStandbysStop) {
  auto noSecret = Launch(TempFile("redis:\n  address: \"" + master_.address() + "\"\nha:\n  enabled: true\n"));
  EXPECT_EQ(noSecret->Wait(5s), 1);
  EXPECT_NE(noSecret->WaitLine("ha: secretKey must be set", 1ms), "");
  auto noStore = Launch(TempFile("secretKey: s\nha:\n  enabled: true\n"));
  EXPECT_EQ(noStore->Wait(5s), 1);
  EXPECT_NE(noStore->WaitLine("ha: a redis store", 1ms), "");

  a_ = Launch(yaml_);
  ASSERT_NE(a_->WaitLine("server started", 10s), "");
  b_ = Launch(yaml_);
  ASSERT_NE(b_->WaitLine("ha standby", 10s), "");
  b_->Signal(SIGTERM);
  EXPECT_EQ(b_->Wait(5s), 0);
  EXPECT_EQ(b_->WaitLine("server listen on", 1ms), "");
}

// An active whose UDP port is still held (by a predecessor not yet gone)
// waits for it up to 15 s; a signal meanwhile ends the start at once, as a
// stop, and gives the lease back for the next instance.
TEST_F(HaTest, ASignalEndsTheWaitForAHeldPort) {
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(udp_));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  a_ = Launch(yaml_);
  ASSERT_NE(a_->WaitLine("server listen on", 10s), "");
  std::this_thread::sleep_for(300ms);  // into the wait
  const auto signalled = std::chrono::steady_clock::now();
  a_->Signal(SIGTERM);
  EXPECT_EQ(a_->Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_NE(a_->WaitLine("server stopped", 1ms), "");
  EXPECT_EQ(a_->WaitLine("server started", 1ms), "");
  ::close(held);

  // The lease was given back: the next instance starts without waiting it out.
  b_ = Launch(yaml_);
  EXPECT_NE(b_->WaitLine("server started", 5s), "");
}

}  // namespace
}  // namespace e2e
