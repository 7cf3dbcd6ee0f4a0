#include "zelt/store/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "testing/redis.h"
#include "zelt/store/writer.h"

namespace zelt::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using testkit::FreePort;
using testkit::Raw;
using testkit::RedisServer;
using testkit::UniquePrefix;

// Against the shared test server; every key begins with the test's prefix
// and is deleted afterwards.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = testkit::SharedAddress();
    if (address_.empty()) ZELT_SKIP_OR_FAIL("ZELT_TEST_REDIS is not set");
    prefix_ = UniquePrefix();
    client_ = std::make_unique<Client>(testkit::At(address_));
  }
  void TearDown() override {
    if (!client_) return;
    for (const auto& key : client_->Keys(prefix_ + "*")) (void)client_->Del(key);
  }

  std::string address_;
  std::string prefix_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, HashFieldsReadBackAsWritten) {
  const std::string key = prefix_ + "node:laptop7";
  ASSERT_TRUE(client_->HSet(key, {{"id", "laptop7"},
                                  {"network", "10.8.0.1/24"},
                                  {"hostname", "laptop"},
                                  {"internal_addr", ""},
                                  {"external_addr", "203.0.113.7:999"},
                                  {"active", "1"}}));
  // A second HSET changes only the fields it names.
  ASSERT_TRUE(client_->HSet(key, {{"active", "0"}}));

  struct Case {
    std::string key, field;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {key, "id", "laptop7"},
      {key, "network", "10.8.0.1/24"},
      {key, "internal_addr", ""},  // empty text is a value, not a missing field
      {key, "external_addr", "203.0.113.7:999"},
      {key, "active", "0"},
      {key, "cursor", std::nullopt},
      {prefix_ + "node:absent", "id", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->HGet(c.key, c.field), c.want) << c.key << " " << c.field;
  }
}

TEST_F(ClientTest, KeysMatchesOnlyThePattern) {
  for (const char* k : {"ns:office:node:a", "ns:office:node:b", "ns:office:info", "ns:lab:node:a"}) {
    ASSERT_TRUE(client_->HSet(prefix_ + k, {{"id", k}}));
  }
  auto keys = client_->Keys(prefix_ + "ns:office:node:*");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{prefix_ + "ns:office:node:a", prefix_ + "ns:office:node:b"}));
  EXPECT_TRUE(client_->Keys(prefix_ + "ns:nothing:*").empty());
}

TEST_F(ClientTest, DelRemovesKeyAndIgnoresMissingOne) {
  const std::string key = prefix_ + "gone";
  ASSERT_TRUE(client_->HSet(key, {{"id", "x"}}));
  EXPECT_TRUE(client_->Del(key));
  EXPECT_EQ(client_->HGet(key, "id"), std::nullopt);
  EXPECT_TRUE(client_->Del(key));
}

TEST_F(ClientTest, RefusedCommandsAreErrorsOrAbsentValues) {
  const std::string list = prefix_ + "list";
  ASSERT_EQ(Raw(address_, {"RPUSH", list, "x"}), "1");

  EXPECT_EQ(client_->HGet(list, "id"), std::nullopt);
  auto st = client_->HSet(list, {{"id", "x"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("redis " + address_ + ": hset: WRONGTYPE"));
  EXPECT_THAT(st.error().text(), Not(HasSubstr("\n")));

  auto none = client_->HSet(prefix_ + "empty", {});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("no fields"));
  // The connection stays usable after refused commands.
  EXPECT_TRUE(client_->Ping());
}

// One batch of every command kind, refused ones among them: each reply sits
// at its command's place, and a refusal spoils only its own entry.
TEST_F(ClientTest, PipelineRepliesInCommandOrder) {
  const std::string node = prefix_ + "node";
  const std::string list = prefix_ + "list";
  ASSERT_EQ(Raw(address_, {"RPUSH", list, "x"}), "1");

  using Type = Reply::Type;
  struct Case {
    std::string what;
    std::function<void(Batch&)> add;
    Type type;
    std::string text;  // value, or a part of the error text
    int64_t integer = 0;
    std::vector<std::string> elements = {};
  };
  const std::vector<Case> cases = {
      {"ping", [](Batch& b) { b.Ping(); }, Type::kStatus, "PONG"},
      {"hset of new fields", [&](Batch& b) { b.HSet(node, {{"id", "a"}, {"hostname", "h"}}); }, Type::kInteger, "", 2},
      {"hget of a field", [&](Batch& b) { b.HGet(node, "hostname"); }, Type::kString, "h"},
      {"hget of a list", [&](Batch& b) { b.HGet(list, "id"); }, Type::kError, "redis " + address_ + ": hget: WRONGTYPE"},
      {"hget of a missing field", [&](Batch& b) { b.HGet(node, "active"); }, Type::kNil, ""},
      {"hset without fields", [&](Batch& b) { b.HSet(node, {}); }, Type::kError, "hset: ERR wrong number of arguments"},
      {"hset of a known field", [&](Batch& b) { b.HSet(node, {{"id", "b"}}); }, Type::kInteger, "", 0},
      {"keys", [&](Batch& b) { b.Keys(prefix_ + "*"); }, Type::kArray, "", 0, {list, node}},
      {"hget after the change", [&](Batch& b) { b.HGet(node, "id"); }, Type::kString, "b"},
      {"del", [&](Batch& b) { b.Del(list); }, Type::kInteger, "", 1},
      {"keys matching none", [&](Batch& b) { b.Keys(prefix_ + "nothing:*"); }, Type::kArray, ""},
  };
  Batch batch;
  for (const auto& c : cases) c.add(batch);
  ASSERT_EQ(batch.Size(), cases.size());

  auto replies = client_->Pipeline(batch);
  ASSERT_TRUE(replies) << replies.error().text();
  ASSERT_EQ(replies->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Reply r = (*replies)[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.type, c.type);
    if (c.type == Type::kError) {
      EXPECT_THAT(r.text, HasSubstr(c.text));
    } else {
      EXPECT_EQ(r.text, c.text);
    }
    EXPECT_EQ(r.integer, c.integer);
    std::sort(r.elements.begin(), r.elements.end());
    EXPECT_EQ(r.elements, c.elements);
  }
  EXPECT_EQ((*replies)[2].String(), "h");
  EXPECT_EQ((*replies)[4].String(), std::nullopt);
  EXPECT_TRUE(client_->Pipeline(Batch())->empty());
}

// Replies must pair with their own commands when threads share the client.
TEST_F(ClientTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = prefix_ + "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        if (!client_->HSet(key, {{"v", value}}) || client_->HGet(key, "v") != value) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(ClientErrorTest, UnreachableServersGiveOneLineErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string network, address;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", closed, {"dial tcp " + closed + ": ", "onnection refused"}},
      {"tcp4", closed, {"dial tcp4 " + closed + ": ", "onnection refused"}},
      {"unix", "/nonexistent/zelt/redis.sock", {"dial unix /nonexistent/zelt/redis.sock: ", "o such file"}},
      {"udp", closed, {"dial udp " + closed + ": unknown network udp"}},
      {"", "127.0.0.1", {"dial tcp 127.0.0.1: missing port in address"}},
      {"", "127.0.0.1:99999", {"invalid port \"99999\""}},
      {"", "", {"no address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    Options options = testkit::At(c.address, "", 0, c.network);
    options.connectTimeout = std::chrono::seconds(1);
    Client client(options);
    auto st = client.Ping();
    ASSERT_FALSE(st);
    for (const auto& w : c.want) EXPECT_THAT(st.error().text(), HasSubstr(w));
    EXPECT_THAT(st.error().text(), Not(HasSubstr("\n")));
    // Every other command reports the failure its own way.
    EXPECT_EQ(client.HGet("k", "f"), std::nullopt);
    EXPECT_TRUE(client.Keys("*").empty());
    EXPECT_FALSE(client.HSet("k", {{"f", "v"}}));
    EXPECT_FALSE(client.Del("k"));
  }
}

// A peer that accepts connections but never answers: the command time-out
// ends the call instead of hanging the caller.
TEST(ClientErrorTest, SilentServerTimesOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Options options = testkit::At(address);
  options.commandTimeout = std::chrono::milliseconds(200);
  Client client(options);
  auto st = client.Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "redis " + address + ": ping: i/o timeout");
  close(fd);
}

// A private server with a password and a unix socket.
class AuthTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Zq7-s3cret-pw";

  static void SetUpTestSuite() {
    if (!RedisServer::Available()) return;
    server_ = new RedisServer();
    if (!server_->Start(0, {"--requirepass", kPassword, "--unixsocket", "{dir}/redis.sock"})) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
    ASSERT_NE(server_, nullptr) << "redis-server did not start";
  }

  static RedisServer* server_;
};
RedisServer* AuthTest::server_ = nullptr;

TEST_F(AuthTest, PasswordAndDatabaseAreAppliedOnConnect) {
  const std::string socket = server_->dir() + "/redis.sock";
  struct Case {
    std::string name, network, address, password;
    int64_t db;
    std::string wantError;  // empty: Ping succeeds
  };
  const Case cases[] = {
      {"right password", "", server_->address(), kPassword, 0, ""},
      {"right password, db 5", "", server_->address(), kPassword, 5, ""},
      {"unix socket", "unix", socket, kPassword, 2, ""},
      {"no password", "", server_->address(), "", 0, "ping: NOAUTH"},
      {"wrong password", "", server_->address(), "wrong-pw-Xy9", 0, "auth: WRONGPASS"},
      {"db out of range", "", server_->address(), kPassword, 99, "select: ERR DB index is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(testkit::At(c.address, c.password, c.db, c.network));
    auto st = client.Ping();
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("redis " + c.address + ": " + c.wantError));
    if (!c.password.empty()) {
      EXPECT_THAT(st.error().text(), Not(HasSubstr(c.password)));
    }
  }
}

TEST_F(AuthTest, WritesGoToTheSelectedDatabase) {
  const std::string key = UniquePrefix() + "k";
  Client db5(testkit::At(server_->address(), kPassword, 5));
  Client db0(testkit::At(server_->address(), kPassword));
  ASSERT_TRUE(db5.HSet(key, {{"id", "x"}}));
  EXPECT_THAT(db5.HGet(key, "id"), Optional(std::string("x")));
  EXPECT_EQ(db0.HGet(key, "id"), std::nullopt);
  EXPECT_TRUE(db5.Del(key));
}

TEST_F(AuthTest, WriterNeverLogsThePassword) {
  const std::string password = "wrong-pw-Kx4";
  Client client(testkit::At(server_->address(), password));
  testkit::CaptureLogger log;
  WriterOptions options;
  options.minBackoff = std::chrono::milliseconds(10);
  options.maxBackoff = std::chrono::milliseconds(20);
  options.logger = &log;
  Writer writer(client, options);
  writer.Enqueue(UniquePrefix() + "k", {{"id", "x"}});
  ASSERT_TRUE(testkit::Eventually([&] { return writer.GetStats().failures >= 2; }, std::chrono::seconds(10)));
  writer.Stop();
  EXPECT_EQ(log.Count(tav::log::kWarn, "WRONGPASS"), 1);
  for (const auto& [level, line] : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(password)));
}

// The server goes away and comes back on the same port: an idle client
// notices on its next command and reconnects, sending AUTH and SELECT again.
TEST(RestartTest, ClientReconnectsWithPasswordAndDatabase) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  RedisServer server;
  ASSERT_TRUE(server.Start(0, {"--requirepass", "pw-restart"}));
  const std::string key = UniquePrefix() + "k";
  Client client(testkit::At(server.address(), "pw-restart", 3));
  ASSERT_TRUE(client.HSet(key, {{"id", "before"}}));

  server.Stop();
  auto down = client.Ping();
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("dial tcp " + server.address() + ": "));
  ASSERT_TRUE(server.Restart());
  // The dial error above left no connection; now make one that goes stale.
  ASSERT_TRUE(client.Ping());
  server.Stop();
  ASSERT_TRUE(server.Restart());

  // One call: the stale connection fails, a new one carries the command.
  ASSERT_TRUE(client.HSet(key, {{"id", "after"}}));
  EXPECT_EQ(Raw(server.address(), {"HGET", key, "id"}, "pw-restart"), "(nil)");  // not in db 0
  Client check(testkit::At(server.address(), "pw-restart", 3));
  EXPECT_THAT(check.HGet(key, "id"), Optional(std::string("after")));
}

// A batch of many commands after the server restarted: the stale
// connection fails, a new one carries the whole batch.
TEST(RestartTest, PipelineReconnectsAndSendsTheWholeBatch) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  RedisServer server;
  ASSERT_TRUE(server.Start(0, {"--requirepass", "pw-batch"}));
  const std::string prefix = UniquePrefix();
  Client client(testkit::At(server.address(), "pw-batch", 4));
  ASSERT_TRUE(client.Ping());
  server.Stop();
  ASSERT_TRUE(server.Restart());

  constexpr int kKeys = 500;
  Batch batch;
  for (int i = 0; i < kKeys; ++i) {
    batch.HSet(prefix + std::to_string(i), {{"id", std::to_string(i)}});
    batch.HGet(prefix + std::to_string(i), "id");
  }
  auto replies = client.Pipeline(batch);
  ASSERT_TRUE(replies) << replies.error().text();
  ASSERT_EQ(replies->size(), 2u * kKeys);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ((*replies)[2 * i].integer, 1) << i;  // a new field: the batch went once
    EXPECT_THAT((*replies)[2 * i + 1].String(), Optional(std::to_string(i)));
  }
  Client check(testkit::At(server.address(), "pw-batch", 4));
  EXPECT_EQ(check.Keys(prefix + "*").size(), static_cast<size_t>(kKeys));
}

// The connection breaks after the first reply of a batch: the reply already
// read is dropped and the whole batch goes again on a new connection.
TEST(RestartTest, BatchCutOffMidwayIsSentAgainWhole) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  testkit::FakePeer peer;
  ASSERT_NE(peer.port(), 0);
  Options options = testkit::At("127.0.0.1:" + std::to_string(peer.port()));
  options.commandTimeout = std::chrono::seconds(10);
  Client client(options);
  auto ping = std::async(std::launch::async, [&] { return client.Ping(); });
  ASSERT_TRUE(peer.AcceptAndReadUntil("PING", std::chrono::seconds(10)));
  ASSERT_TRUE(peer.Write("+PONG\r\n"));
  ASSERT_TRUE(ping.get());

  const std::string key = UniquePrefix() + "k";
  auto replies = std::async(std::launch::async, [&] {
    Batch batch;
    batch.HSet(key, {{"id", "after"}}).HGet(key, "id").Keys(key);
    return client.Pipeline(batch);
  });
  ASSERT_TRUE(peer.ReadUntil("KEYS", std::chrono::seconds(10)));
  ASSERT_TRUE(peer.Write(":7\r\n"));  // a first reply the real server would not give
  peer.CloseListener();
  RedisServer server;
  ASSERT_TRUE(server.Start(peer.port()));
  peer.CloseConnection();

  auto got = replies.get();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].integer, 1);
  EXPECT_THAT((*got)[1].String(), Optional(std::string("after")));
  EXPECT_EQ((*got)[2].elements, std::vector<std::string>{key});
}

// A batch whose replies stop coming in full: the call ends with an error by
// its command time-out, however many replies are still owed, and never
// pairs a late reply with another command.
TEST(ClientErrorTest, PipelineCutShortEndsByItsDeadline) {
  using std::chrono::milliseconds;
  constexpr int kCommands = 10;
  struct Case {
    std::string name;
    // What the peer does once the whole batch has arrived.
    std::function<void(testkit::FakePeer&)> play;
    std::string want;
  };
  const Case cases[] = {
      {"closed after one reply",
       [](testkit::FakePeer& p) {
         p.Write("$1\r\nx\r\n");
         p.CloseConnection();
       },
       "hget: server closed the connection"},
      {"silent after one reply", [](testkit::FakePeer& p) { p.Write("$1\r\nx\r\n"); }, "hget: i/o timeout"},
      // Each reply within the time-out of one read, the batch beyond it.
      {"replies trickling",
       [](testkit::FakePeer& p) {
         for (int i = 0; i < kCommands && p.Write("$1\r\nx\r\n"); ++i) std::this_thread::sleep_for(milliseconds(100));
       },
       "hget: i/o timeout"},
      {"not the protocol", [](testkit::FakePeer& p) { p.Write("?what\r\n"); }, "hget: protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePeer peer;
    ASSERT_NE(peer.port(), 0);
    Options options = testkit::At("127.0.0.1:" + std::to_string(peer.port()));
    options.commandTimeout = milliseconds(300);
    Client client(options);
    auto call = std::async(std::launch::async, [&] {
      Batch batch;
      for (int i = 0; i < kCommands; ++i) batch.HGet("k", "f");
      batch.HGet("k", "last");  // the peer's sign that the whole batch is in
      const auto start = std::chrono::steady_clock::now();
      auto replies = client.Pipeline(batch);
      return std::make_pair(std::move(replies), std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(peer.AcceptAndReadUntil("$4\r\nlast\r\n", std::chrono::seconds(10)));
    peer.CloseListener();
    c.play(peer);
    auto [replies, took] = call.get();
    ASSERT_FALSE(replies);
    EXPECT_THAT(replies.error().text(), HasSubstr("redis 127.0.0.1:" + std::to_string(peer.port()) + ": " + c.want));
    EXPECT_LT(took, milliseconds(800));
  }
}

TEST(ClientErrorTest, PipelineToAnUnreachableServerFailsWhole) {
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  Client client(testkit::At(closed, "pw-never-shown"));
  Batch batch;
  batch.HGet("k", "f").Ping();
  auto replies = client.Pipeline(batch);
  ASSERT_FALSE(replies);
  EXPECT_THAT(replies.error().text(), HasSubstr("dial tcp " + closed + ": "));
  EXPECT_THAT(replies.error().text(), Not(HasSubstr("pw-never-shown")));
}

}  // namespace
}  // namespace zelt::store

namespace zelt::store {
namespace {

// Options that find the master through these sentinels.
Options ThroughSentinels(std::vector<std::string> sentinels, std::string masterName) {
  Options o;
  o.sentinels = std::move(sentinels);
  o.masterName = std::move(masterName);
  o.connectTimeout = std::chrono::seconds(1);
  o.commandTimeout = std::chrono::seconds(1);
  return o;
}

TEST(SentinelTest, NoSentinelNamesTheMaster) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  RedisServer master, sentinel;
  ASSERT_TRUE(master.Start());
  ASSERT_TRUE(sentinel.StartSentinel("zelt-ha", master.port()));
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> sentinels;
    std::string masterName;
    std::string want;
  };
  const Case cases[] = {
      {{}, "zelt-ha", "sentinels find no master zelt-ha: no sentinels"},
      {{closed}, "zelt-ha", "sentinels find no master zelt-ha: " + closed + ": "},
      {{sentinel.address()}, "other", "sentinels find no master other: " + sentinel.address() + ": no master named other"},
      {{"nowhere"}, "zelt-ha", "missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto options = ThroughSentinels(c.sentinels, c.masterName);
    if (c.sentinels.empty()) options.address = master.address();  // not used: sentinels were asked for
    Client client(options);
    if (c.sentinels.empty()) {
      // No sentinels at all means a plain address.
      EXPECT_TRUE(client.Ping());
      continue;
    }
    auto st = client.Ping();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr(c.want));
  }
}

// A sentinel that lags behind a failover names a replica: the client sees
// its role and asks the next sentinel.
TEST(SentinelTest, ASentinelThatNamesAReplicaIsPassedOver) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  RedisServer master, replica, sentinel;
  ASSERT_TRUE(master.Start());
  ASSERT_TRUE(replica.Start(0, {"--replicaof", "127.0.0.1", std::to_string(master.port())}));
  ASSERT_TRUE(sentinel.StartSentinel("zelt-ha", master.port()));
  testkit::FakePeer lagging;
  // It answers the same whenever it is asked (twice at most): a client
  // that wrote to the replica would be sent back to it after the refusal.
  std::thread answer([&] {
    const std::string port = std::to_string(replica.port());
    for (auto wait : {std::chrono::seconds(5), std::chrono::seconds(2)}) {
      if (!lagging.AcceptAndReadUntil("get-master-addr-by-name", wait)) return;
      lagging.Write("*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n");
      lagging.CloseConnection();
    }
  });
  Client client(ThroughSentinels({"127.0.0.1:" + std::to_string(lagging.port()), sentinel.address()}, "zelt-ha"));
  const auto st = client.HSet(UniquePrefix() + "node", {{"id", "a"}});
  answer.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(client.Address(), master.address());
}

// The client asks the sentinels in turn, writes to the master they name,
// and follows a failover: the old master, now a replica, refuses writes as
// READONLY, and the next call goes to the new one.
TEST(SentinelTest, FindsTheMasterAndFollowsAFailover) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  RedisServer master, replica, sentinel;
  ASSERT_TRUE(master.Start());
  ASSERT_TRUE(replica.Start(0, {"--replicaof", "127.0.0.1", std::to_string(master.port())}));
  ASSERT_TRUE(sentinel.StartSentinel("zelt-ha", master.port()));
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  Client client(ThroughSentinels({closed, sentinel.address()}, "zelt-ha"));
  const std::string key = UniquePrefix() + "node";
  ASSERT_TRUE(client.HSet(key, {{"id", "before"}}));
  EXPECT_EQ(client.Address(), master.address());

  // The sentinel learns of the replica from the master's INFO; then it may
  // promote it.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Raw(sentinel.address(), {"SENTINEL", "FAILOVER", "zelt-ha"}) == "OK"; },
      std::chrono::seconds(30)));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Raw(replica.address(), {"ROLE"}).rfind("master", 0) == 0; }, std::chrono::seconds(30)));
  // The old master becomes a replica of the new one.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Raw(master.address(), {"ROLE"}).rfind("slave", 0) == 0; }, std::chrono::seconds(30)));

  ASSERT_TRUE(client.HSet(key, {{"id", "after"}}));
  EXPECT_EQ(client.Address(), replica.address());
  EXPECT_EQ(Raw(replica.address(), {"HGET", key, "id"}), "after");
}

}  // namespace
}  // namespace zelt::store
