#include "zelt/store/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testing/redis.h"

namespace zelt::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using testkit::CaptureLogger;
using testkit::RedisServer;
using testkit::UniquePrefix;
using testkit::Eventually;
using namespace std::chrono_literals;

Fields NodeFields(const std::string& id, const std::string& active) {
  return {{"id", id},
          {"network", "10.8.0.2/24"},
          {"hostname", "host-" + id},
          {"internal_addr", "192.168.1.2:5000"},
          {"external_addr", "203.0.113.7:999"},
          {"active", active}};
}

WriterOptions Quick(CaptureLogger* log) {
  WriterOptions o;
  o.minBackoff = 10ms;
  o.maxBackoff = 50ms;
  o.logger = log;
  return o;
}

// Against the shared test server.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = testkit::SharedAddress();
    if (address.empty()) ZELT_SKIP_OR_FAIL("ZELT_TEST_REDIS is not set");
    prefix_ = UniquePrefix();
    client_ = std::make_unique<Client>(testkit::At(address));
    writer_ = std::make_unique<Writer>(*client_, Quick(&log_));
  }
  void TearDown() override {
    if (!client_) return;
    writer_->Stop();
    for (const auto& key : client_->Keys(prefix_ + "*")) (void)client_->Del(key);
    EXPECT_EQ(log_.Lines().size(), 0u) << "a write against a healthy server failed";
  }

  CaptureLogger log_;
  std::string prefix_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Writer> writer_;
};

TEST_F(WriterTest, FlushWaitsForEveryEnqueuedHash) {
  for (int i = 0; i < 20; ++i) writer_->Enqueue(prefix_ + std::to_string(i), NodeFields(std::to_string(i), "1"));
  writer_->Enqueue(prefix_ + "nothing", {});  // no HSET to send, so none to fail
  ASSERT_TRUE(writer_->Flush(10s));
  EXPECT_EQ(writer_->GetStats().pending, 0u);
  for (int i = 0; i < 20; ++i) {
    const std::string key = prefix_ + std::to_string(i);
    for (const auto& [field, value] : NodeFields(std::to_string(i), "1")) {
      EXPECT_THAT(client_->HGet(key, field), Optional(value)) << key << " " << field;
    }
  }
}

TEST_F(WriterTest, LatestChangeOfAKeyIsStored) {
  const std::string hot = prefix_ + "hot";
  for (int i = 0; i < 100; ++i) {
    writer_->Enqueue(hot, {{"active", std::to_string(i)}});
    writer_->Enqueue(prefix_ + "other" + std::to_string(i % 7), {{"active", std::to_string(i)}});
  }
  ASSERT_TRUE(writer_->Flush(10s));
  EXPECT_THAT(client_->HGet(hot, "active"), Optional(std::string("99")));
  for (int k = 0; k < 7; ++k) {
    const int last = 99 - (99 - k) % 7;
    EXPECT_THAT(client_->HGet(prefix_ + "other" + std::to_string(k), "active"), Optional(std::to_string(last)));
  }
}

// Delete must win over a write of the same key that is pending or already
// on its way to the server; repeated to catch the write in flight.
TEST_F(WriterTest, DeletedKeyIsNeverWrittenBack) {
  const std::string key = prefix_ + "node";
  for (int round = 0; round < 50; ++round) {
    writer_->Enqueue(prefix_ + "filler", {{"round", std::to_string(round)}});
    writer_->Enqueue(key, NodeFields("n", std::to_string(round % 2)));
    ASSERT_TRUE(writer_->Delete(key));
  }
  ASSERT_TRUE(writer_->Flush(10s));
  EXPECT_EQ(client_->HGet(key, "id"), std::nullopt);
  EXPECT_THAT(client_->HGet(prefix_ + "filler", "round"), Optional(std::string("49")));
}

// Batches of four: a key the server refuses (it holds a list) fails alone,
// its batch's other writes land, and it stays pending until Stop reports it.
TEST(WriterBatchTest, RefusedKeyFailsAloneInItsBatch) {
  const std::string address = testkit::SharedAddress();
  if (address.empty()) ZELT_SKIP_OR_FAIL("ZELT_TEST_REDIS is not set");
  const std::string prefix = UniquePrefix();
  const std::string refused = prefix + "n5";
  ASSERT_EQ(testkit::Raw(address, {"RPUSH", refused, "x"}), "1");
  Client client(testkit::At(address));
  CaptureLogger log;
  WriterOptions options = Quick(&log);
  options.batchKeys = 4;
  Writer writer(client, options);

  constexpr int kNodes = 10;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kNodes; ++i) {
      writer.Enqueue(prefix + "n" + std::to_string(i), NodeFields(std::to_string(i), std::to_string(round)));
    }
  }
  ASSERT_TRUE(Eventually([&] { return writer.GetStats().pending == 1u; }, 10s));
  EXPECT_FALSE(writer.Flush(50ms));
  EXPECT_EQ(writer.Stop(), std::vector<std::string>{refused});
  for (int i = 0; i < kNodes; ++i) {
    if (i == 5) continue;
    EXPECT_THAT(client.HGet(prefix + "n" + std::to_string(i), "active"), Optional(std::string("2"))) << i;
  }
  // Batches without the refused key may end an outage in between; every
  // failure logged is the refused key's own.
  const std::string failure = "store write " + refused + " error: redis " + address + ": hset: WRONGTYPE";
  EXPECT_GE(log.Count(tav::log::kWarn, failure), 1);
  for (const auto& [level, line] : log.Lines()) {
    EXPECT_TRUE(line.find(failure) != std::string::npos || line.find("store writes resumed") != std::string::npos) << line;
  }
  for (const auto& key : client.Keys(prefix + "*")) (void)client.Del(key);
}

// The store is down when the writes are enqueued; it comes up later on the
// port the client was given.
class OutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
    port_ = testkit::FreePort();
    ASSERT_NE(port_, 0);
    Options options = testkit::At("127.0.0.1:" + std::to_string(port_));
    options.connectTimeout = 500ms;
    options.commandTimeout = 1s;
    client_ = std::make_unique<Client>(options);
    writer_ = std::make_unique<Writer>(*client_, Quick(&log_));
  }
  bool WaitForFailures(uint64_t n) {
    return Eventually([&] { return writer_->GetStats().failures >= n; }, 10s);
  }

  int port_ = 0;
  CaptureLogger log_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Writer> writer_;
  RedisServer server_;
};

TEST_F(OutageTest, FailureIsLoggedOnceAndWriteStaysPending) {
  const std::string key = "zelt:namespace:office:node:laptop7";
  writer_->Enqueue(key, NodeFields("laptop7", "1"));
  ASSERT_TRUE(WaitForFailures(3));
  EXPECT_FALSE(writer_->Flush(50ms));
  EXPECT_EQ(writer_->GetStats().pending, 1u);

  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, tav::log::kWarn);
  EXPECT_THAT(lines[0].second, HasSubstr("store write " + key + " error: dial tcp 127.0.0.1:" +
                                         std::to_string(port_) + ": "));
  EXPECT_THAT(lines[0].second, HasSubstr("onnection refused"));
  writer_->Stop();  // returns while the write still fails
  writer_->Enqueue(key + "-late", NodeFields("late", "1"));
  EXPECT_EQ(writer_->GetStats().pending, 1u);
  EXPECT_FALSE(writer_->Flush(10s));  // nothing would ever write it
}

TEST_F(OutageTest, CancelledWriteIsDroppedOthersArrive) {
  const std::string prefix = UniquePrefix();
  writer_->Enqueue(prefix + "deleted", NodeFields("deleted", "1"));
  writer_->Enqueue(prefix + "kept", NodeFields("kept", "0"));
  ASSERT_TRUE(WaitForFailures(1));
  EXPECT_TRUE(writer_->Cancel(prefix + "deleted"));
  EXPECT_FALSE(writer_->Cancel(prefix + "never-enqueued"));

  ASSERT_TRUE(server_.Start(port_));
  ASSERT_TRUE(writer_->Flush(10s));
  EXPECT_EQ(client_->HGet(prefix + "deleted", "id"), std::nullopt);
  EXPECT_THAT(client_->HGet(prefix + "kept", "id"), Optional(std::string("kept")));
  EXPECT_EQ(writer_->GetStats().written, 1u);
}

// The server crashes while the writer works and restarts on the same port.
// Nothing enqueued meanwhile may be lost, Enqueue must keep returning, changes
// of one key coalesce into one write, and the outage is logged as one
// warning followed by one "resumed" line.
TEST_F(OutageTest, WritesEnqueuedDuringRestartAllArrive) {
  ASSERT_TRUE(server_.Start(port_));
  const std::string prefix = UniquePrefix();
  writer_->Enqueue(prefix + "before", NodeFields("before", "1"));
  ASSERT_TRUE(writer_->Flush(10s));

  server_.Stop();
  constexpr int kNodes = 50;
  for (int i = 0; i < kNodes; ++i) writer_->Enqueue(prefix + "n" + std::to_string(i), NodeFields(std::to_string(i), "1"));
  for (int i = 0; i < 100; ++i) writer_->Enqueue(prefix + "hot", {{"active", std::to_string(i)}});
  EXPECT_EQ(writer_->GetStats().pending, kNodes + 1u);
  ASSERT_TRUE(WaitForFailures(3));
  const uint64_t writtenBefore = writer_->GetStats().written;

  ASSERT_TRUE(server_.Restart());
  ASSERT_TRUE(writer_->Flush(15s));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_THAT(client_->HGet(prefix + "n" + std::to_string(i), "hostname"), Optional("host-" + std::to_string(i)));
  }
  EXPECT_THAT(client_->HGet(prefix + "hot", "active"), Optional(std::string("99")));
  EXPECT_EQ(writer_->GetStats().written - writtenBefore, kNodes + 1u);

  EXPECT_EQ(log_.Count(tav::log::kWarn, "store write " + prefix), 1);
  EXPECT_EQ(log_.Count(tav::log::kWarn, "store writes resumed"), 1);
  EXPECT_EQ(log_.Lines().size(), 2u);
}

// The write is held in flight by a hand-played server, so the cases where
// a change or a cancellation meets a write on its way happen every time.
class InFlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    Options options = testkit::At("127.0.0.1:" + std::to_string(peer_.port()));
    options.commandTimeout = 10s;
    client_ = std::make_unique<Client>(options);
    writer_ = std::make_unique<Writer>(*client_, Quick(&log_));
  }

  testkit::FakePeer peer_;
  CaptureLogger log_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Writer> writer_;
};

TEST_F(InFlightTest, NewerChangeWinsOverTheFailedWrite) {
  if (!RedisServer::Available()) ZELT_SKIP_OR_FAIL("redis-server is not installed");
  const std::string key = UniquePrefix() + "node";
  writer_->Enqueue(key, NodeFields("n", "0"));
  ASSERT_TRUE(peer_.AcceptAndReadUntil("active", 10s));
  writer_->Enqueue(key, NodeFields("n", "1"));
  peer_.CloseListener();
  peer_.CloseConnection();  // the write in flight fails

  RedisServer server;
  ASSERT_TRUE(server.Start(peer_.port()));
  ASSERT_TRUE(writer_->Flush(10s));
  EXPECT_THAT(client_->HGet(key, "active"), Optional(std::string("1")));
  EXPECT_EQ(writer_->GetStats().written, 1u);
}

TEST_F(InFlightTest, CancelReturnsOnlyAfterTheWriteInFlightEnds) {
  const std::string key = "zelt:namespace:office:node:n";
  writer_->Enqueue(key, NodeFields("n", "1"));
  ASSERT_TRUE(peer_.AcceptAndReadUntil("active", 10s));

  std::atomic<bool> answered{false};
  auto cancelled = std::async(std::launch::async, [&] {
    const bool dropped = writer_->Cancel(key);
    return std::make_pair(dropped, answered.load());
  });
  // Give Cancel the chance to return too early; it must wait for the reply.
  std::this_thread::sleep_for(100ms);
  answered = true;
  ASSERT_TRUE(peer_.Write(":6\r\n"));
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), std::make_pair(true, true));
  EXPECT_EQ(writer_->GetStats().pending, 0u);
}

}  // namespace
}  // namespace zelt::store
