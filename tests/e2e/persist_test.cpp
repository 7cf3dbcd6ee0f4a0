// The real binary with a redis-server of the test's own: what it learned
// survives a kill -9, and writes go on across a restart of Redis.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>

#include "tav/entry/cli/testing.h"
#include "tests/e2e/node.h"
#include "tests/e2e/process.h"
#include "testing/redis.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testkit::Raw;
using testkit::RedisServer;
using testkit::Eventually;

constexpr const char* kSecret = "persist secret";

std::string NodeHash(const std::string& id) { return "zelt:namespace:office:node:" + id; }

class StoredServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
    ASSERT_TRUE(redis_.Start());
    yaml_ = TempFile("tunnel:\n  internalIP: \"127.0.0.1\"\n  port: " + std::to_string(udp_) + "\nsecretKey: \"" +
                     kSecret + "\"\nredis:\n  address: \"" + redis_.address() +
                     "\"\nnamespaces:\n  - name: office\n    cidr: 10.8.0.1/24\n");
  }
  void TearDown() override {
    if (server_ && server_->Wait(0ms) == -1) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }

  bool Launch() {
    if (server_ && server_->Wait(0ms) == -1) return false;
    server_ = std::make_unique<Process>(Binary(), std::vector<std::string>{"-config", yaml_},
                                        std::map<std::string, std::string>{{"QEN_DISABLE_LOG_COLOR", "true"},
                                                                           {"QEN_DEBUG", "true"},
                                                                           {"QEN_ADDRESS", "127.0.0.1"},
                                                                           {"QEN_PORT", std::to_string(port_)}});
    return server_->WaitLine("server started") != "" && server_->WaitLine("udp serve listen on") != "";
  }

  std::string Register(const std::string& id) {
    return BodyOf(HttpRequest(port_, "POST", "/namespace/office/register",
                              "{\"id\":\"" + id + "\",\"hostname\":\"h" + id + "\"}",
                              "Content-Type: application/json\r\n"));
  }
  std::string Nodes() { return BodyOf(HttpRequest(port_, "GET", "/cgi/namespace/nodes/office")); }
  std::string Field(const std::string& id, const std::string& field) {
    return Raw(redis_.address(), {"HGET", NodeHash(id), field});
  }

  // Sends a ping of node id from a socket of its own; returns that
  // socket's address as the server will record it.
  std::string Ping(const std::string& id) {
    std::string from = SendPing(udp_, zelt::DeriveKey(kSecret), id, "office");
    EXPECT_NE(from, "");
    return from;
  }

  RedisServer redis_;
  int port_ = FreePort(SOCK_STREAM);
  int udp_ = FreePort(SOCK_DGRAM);
  std::string yaml_;
  std::unique_ptr<Process> server_;
};

// Load balancers ask "/-/ready": the store going away takes the server out
// of service, and its return puts it back, without a restart.
TEST_F(StoredServerTest, ReadinessFollowsTheStore) {
  ASSERT_TRUE(Launch());
  auto ready = [&](const std::string& status, const std::string& body) {
    return Eventually([&] {
      const std::string answer = HttpRequest(port_, "GET", "/-/ready");
      return answer.starts_with("HTTP/1.1 " + status) && BodyOf(answer).find(body) != std::string::npos;
    });
  };
  EXPECT_TRUE(ready("200", R"({"code":0,"data":"Ready"})"));
  redis_.Stop();
  EXPECT_TRUE(ready("503", R"("reason":"store unreachable: )"));
  ASSERT_TRUE(redis_.Restart());
  EXPECT_TRUE(ready("200", R"({"code":0,"data":"Ready"})"));
}

TEST_F(StoredServerTest, AKilledServerComesBackWithWhatItLearned) {
  ASSERT_TRUE(Launch());
  const std::string reply = Register("k1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"re("network":"([0-9./]+)")re"))) << reply;
  const std::string network = m[1];
  const std::string endpoint = Ping("k1");
  ASSERT_NE(server_->WaitLine("node hk1@k1 available", 5s), "");
  // Written while the server runs: no clean stop is needed.
  ASSERT_TRUE(Eventually([&] { return Field("k1", "external_addr") == endpoint; }, 10s)) << Field("k1", "external_addr");

  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(Launch());
  const std::string nodes = Nodes();
  EXPECT_NE(nodes.find("\"id\":\"k1\""), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("\"network\":\"" + network + "\""), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("\"external_addr\":\"" + endpoint + "\""), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("\"state\":0"), std::string::npos) << "unavailable until it pings: " << nodes;
  // Registering again gives the address it had.
  EXPECT_NE(Register("k1").find("\"network\":\"" + network + "\""), std::string::npos);
}

TEST_F(StoredServerTest, WritesResumeAfterRedisRestarts) {
  ASSERT_TRUE(Launch());
  ASSERT_EQ(Register("before").rfind("{\"code\":0,", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return Field("before", "id") == "before"; }, 10s));

  redis_.Stop();
  // Acknowledged while the store is away: kept until it is back.
  ASSERT_EQ(Register("during").rfind("{\"code\":0,", 0), 0u);
  EXPECT_NE(server_->WaitLine("store write", 10s), "");

  // The restarted Redis keeps nothing of its own (no persistence): what
  // arrives there came from the server after the restart.
  ASSERT_TRUE(redis_.Restart());
  ASSERT_EQ(Register("after").rfind("{\"code\":0,", 0), 0u);
  for (const char* id : {"during", "after"}) {
    EXPECT_TRUE(Eventually([&] { return Field(id, "id") == id; }, 15s)) << id;
  }
  EXPECT_NE(server_->WaitLine("store writes resumed", 5s), "");
}

// An operator's admission is written through: a kill -9 right after it
// keeps it.
TEST_F(StoredServerTest, AnAdmissionSurvivesAKill) {
  ASSERT_TRUE(Launch());
  ASSERT_EQ(Register("k2").rfind("{\"code\":0,", 0), 0u);
  {
    tav::entry::cli::testing::FrameClient op(static_cast<uint16_t>(port_));
    ASSERT_EQ(op.Command("use office"), "OK");
    ASSERT_EQ(op.Command("node active k2"), "OK");
  }
  ASSERT_TRUE(Eventually([&] { return Field("k2", "active") == "1"; }, 10s)) << Field("k2", "active");
  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(Launch());
  EXPECT_NE(Nodes().find(R"("id":"k2",)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(Nodes(), std::regex(R"(\{"id":"k2",[^}]*"active":1\})"))) << Nodes();
}

// With the store gone, a stop still ends soon and says what it could not
// write.
TEST_F(StoredServerTest, AStopWithTheStoreGoneIsBounded) {
  ASSERT_TRUE(Launch());
  ASSERT_EQ(Register("s1").rfind("{\"code\":0,", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return Field("s1", "id") == "s1"; }, 10s));
  redis_.Stop();
  auto begun = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(10s), 1);  // the stop's failure is the process's
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 6s);
  const std::string lost = server_->WaitLine("store: 2 writes not made at stop: ", 1ms);
  EXPECT_NE(lost.find("zelt:namespace:office:info"), std::string::npos) << lost;
  EXPECT_NE(lost.find(NodeHash("s1")), std::string::npos) << lost;
  EXPECT_NE(server_->WaitLine("server stopped", 1ms), "");
}

}  // namespace
}  // namespace e2e
