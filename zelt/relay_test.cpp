/*
 * Exercises the relay registry from URL parsing through admission, updates and listing to long
 * polling. The plain tests call a registry directly and compare what it returns. The fixture tests
 * admit one relay, start waits as coroutines and run their io_context by hand or on two threads,
 * so that a wait ended by a wake-up can be told from one ended by its timer. Each wait compares
 * against the sequence it was given, so tests that expect it to block read the current sequence
 * before making a change.
 */
#include "zelt/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "tav/reflect/json_writer.h"

namespace zelt {
namespace {

namespace asio = boost::asio;
using Endpoints = std::optional<std::vector<std::string>>;

TEST(RelayUrlHostTest, HostWithoutPortOrBrackets) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // Each rejected row breaks one rule: a port must be digits ("70x0"), an IPv6 host needs both
  // brackets because its colons would otherwise read as a port separator, and a scheme cannot
  // start with a digit.
  const Case cases[] = {
      {"http://198.51.100.9:7000", "198.51.100.9"},
      {"https://relay.example.net/path?q=1", "relay.example.net"},
      {"http://user:pw@203.0.113.1:80/", "203.0.113.1"},
      {"http://[2001:db8::5]:8080/x", "2001:db8::5"},
      {"http://[2001:db8::5]", "2001:db8::5"},
      {"relay+tls://h:1", "h"},
      {"198.51.100.9:7000", std::nullopt},  // no scheme: not an absolute URL
      {"relay.example.net", std::nullopt},
      {"http://", std::nullopt},
      {"http://:7000", std::nullopt},
      {"http://h:70x0", std::nullopt},
      {"http://2001:db8::5/", std::nullopt},
      {"http://[2001:db8::5", std::nullopt},
      {"1http://h", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RelayUrlHost(c.url), c.host);
  }
}

TEST(RelayRegistryTest, AdmitsByTheAddressOfAConfiguredUrl) {
  RelayRegistry r({"not a url", "http://198.51.100.9:7000", "http://[2001:db8::5]:80/x", "http://198.51.100.9:9"});
  EXPECT_FALSE(r.needsResolution());
  const auto& candidates = r.literalAddresses();
  ASSERT_EQ(candidates.size(), 3u);

  // A refused call must leave no record behind; the lookup that follows would find one if the
  // record were inserted before the address was matched.
  EXPECT_EQ(r.getRelayPeer("r1", "203.0.113.5", candidates), nullptr);
  EXPECT_EQ(r.findRelayPeer("r1"), nullptr);

  relayPeerInfo* r1 = r.getRelayPeer("r1", "198.51.100.9", candidates);
  ASSERT_NE(r1, nullptr);
  relayPeerInfo* r6 = r.getRelayPeer("r6", "2001:db8::5", candidates);
  ASSERT_NE(r6, nullptr);
  // Once admitted, the address no longer matters.
  EXPECT_EQ(r.getRelayPeer("r1", "203.0.113.5", candidates), r1);
  EXPECT_EQ(r.findRelayPeer("r1"), r1);
  // Admission is not a change readers are told about.
  EXPECT_EQ(r.relaySequence(), 0);

  const relayPeerInfos want = {
      {.ID = "r1", .Name = "", .Url = "http://198.51.100.9:7000", .Endpoints = std::nullopt},
      {.ID = "r6", .Name = "", .Url = "http://[2001:db8::5]:80/x", .Endpoints = std::nullopt},
  };
  EXPECT_EQ(r.getRelayPeerInfos(), want);
}

TEST(RelayRegistryTest, HostNamesNeedResolution) {
  // Names from the hosts file, or failing locally: no DNS traffic.
  RelayRegistry r({"http://a..b:7000", "http://198.51.100.9:7000", "http://localhost:7000"});
  EXPECT_TRUE(r.needsResolution());
  asio::io_context io;
  auto done = asio::co_spawn(io, r.relayAddresses(), asio::use_future);
  // co_spawn only queues the coroutine, so the lookup and its report happen inside run(), after
  // the capture has begun.
  testing::internal::CaptureStdout();
  io.run();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 is a prefix test. The rest of the line is left open because the
  // resolver's error text varies between systems.
  EXPECT_EQ(out.rfind("lookup a..b: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto got = done.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Url, "http://198.51.100.9:7000");
  EXPECT_EQ(got[0].Address, "198.51.100.9");
  EXPECT_EQ(got[1].Url, "http://localhost:7000");
  EXPECT_EQ(got[1].Address, "127.0.0.1");  // IPv4 preferred over ::1
}

TEST(RelayRegistryTest, UpdatesCompareEndpointsAsMultisets) {
  RelayRegistry r({"http://198.51.100.9:7000"});
  relayPeerInfo* peer = r.getRelayPeer("r1", "198.51.100.9", r.literalAddresses());
  ASSERT_NE(peer, nullptr);
  struct Step {
    const char* what;
    std::string name;
    Endpoints endpoints;
    bool changed;
    std::string want_name;
    Endpoints want_endpoints;
  };
  using V = std::vector<std::string>;
  // The steps build on each other: each starts from the name and list the one before it left. In
  // "same elements, other counts" the stored a, b, b and the new a, a, b have equal length and the
  // same distinct values, so only a comparison that counts duplicates sees the change.
  const Step steps[] = {
      {"an empty list equals no list", "", V{}, false, "", std::nullopt},
      {"first name and endpoints", "relay one", V{"a:1", "b:2", "b:2"}, true, "relay one", V{"a:1", "b:2", "b:2"}},
      {"same multiset in another order", "relay one", V{"b:2", "a:1", "b:2"}, false, "relay one",
       V{"a:1", "b:2", "b:2"}},
      {"same elements, other counts", "", V{"a:1", "a:1", "b:2"}, true, "relay one", V{"a:1", "a:1", "b:2"}},
      {"new name and list count once", "relay 1", V{"c:3"}, true, "relay 1", V{"c:3"}},
      {"an empty name keeps the name", "", V{"c:3"}, false, "relay 1", V{"c:3"}},
      {"a new name alone", "relay I", V{"c:3"}, true, "relay I", V{"c:3"}},
      {"an empty list replaces", "", V{}, true, "relay I", V{}},
      {"an absent list equals an empty one", "", std::nullopt, false, "relay I", V{}},
  };
  // Counts the steps marked as changed, five in all. A step that changes both name and list adds
  // one, not two.
  int64_t sequence = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(r.updateRelayPeer(peer, {.ID = "r1", .Name = s.name, .Endpoints = s.endpoints}), s.changed);
    if (s.changed) ++sequence;
    EXPECT_EQ(r.relaySequence(), sequence);
    auto infos = r.getRelayPeerInfos();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].Name, s.want_name);
    // Compares order and null as well: a mere reordering must leave the stored order alone, and
    // null is not equal to an empty list here.
    EXPECT_EQ(infos[0].Endpoints, s.want_endpoints);
  }
}

TEST(RelayRegistryTest, ListIsSortedByteWiseAndWrittenAsJson) {
  RelayRegistry r({"http://198.51.100.9:7000"});
  relayInfoResponse empty{.Sequence = r.relaySequence(), .Data = r.getRelayPeerInfos()};
  EXPECT_EQ(tav::reflect::ToJson(empty), R"({"sequence":0,"data":[]})");

  for (const char* id : {"r2", "r10", "R3", "r1"}) ASSERT_NE(r.getRelayPeer(id, "198.51.100.9", r.literalAddresses()), nullptr);
  r.updateRelayPeer(r.findRelayPeer("r2"), {.ID = "r2", .Name = "two", .Endpoints = std::vector<std::string>{"x:1"}});
  std::vector<std::string> ids;
  for (const auto& p : r.getRelayPeerInfos()) ids.push_back(p.ID);
  // In byte order "R" comes before "r", and "r10" before "r2" because "1" is less than "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"R3", "r1", "r10", "r2"}));

  // Index 3 is r2, the last in that order. The sequence is 1 because the four admissions did not
  // count and the one update did.
  relayInfoResponse one{.Sequence = r.relaySequence(), .Data = {r.getRelayPeerInfos()[3]}};
  EXPECT_EQ(tav::reflect::ToJson(one),
            R"({"sequence":1,"data":[{"id":"r2","name":"two","url":"http://198.51.100.9:7000","endpoints":["x:1"]}]})");
}

// Long polls on io_contexts driven by the test.
class WaitRelayChangedTest : public ::testing::Test {
 protected:
  WaitRelayChangedTest() : relays_({"http://198.51.100.9:7000"}) {
    peer_ = relays_.getRelayPeer("r1", "198.51.100.9", relays_.literalAddresses());
  }

  // The static counter gives a list not used before (e:1, e:2 and so on), since repeating the
  // stored list would be no change and fail the assertion.
  void Change() {
    static int n = 0;
    ASSERT_TRUE(relays_.updateRelayPeer(
        peer_, {.ID = "r1", .Endpoints = std::vector<std::string>{"e:" + std::to_string(++n)}}));
  }

  // Starts a wait on io; result holds its outcome once it has finished.
  void Start(asio::io_context& io, std::optional<bool>& result, tav::CancellationPtr ctx, int64_t sequence, int count) {
    // result is captured by reference, so it must live until the wait has finished. It stays empty
    // while the wait is pending.
    asio::co_spawn(io, relays_.waitRelayChanged(std::move(ctx), sequence, count),
                   [&result](std::exception_ptr e, bool changed) {
                     ASSERT_FALSE(e);
                     result = changed;
                   });
  }

  // Runs the handlers that are ready, and only those.
  static void Poll(asio::io_context& io) {
    // A context that ran out of work is left stopped, and poll() would then return without running
    // anything.
    io.restart();
    io.poll();
  }

  RelayRegistry relays_;
  relayPeerInfo* peer_ = nullptr;
};

TEST_F(WaitRelayChangedTest, AnswersAtOnceWhenTheSequenceAlreadyDiffers) {
  Change();
  asio::io_context io;
  // The sequence is 1 by now, so 0 lies behind it and 7 ahead: any difference must end the wait,
  // not just a smaller number.
  for (int64_t seq : {int64_t{0}, int64_t{7}, int64_t{-1}}) {
    std::optional<bool> result;
    Start(io, result, tav::Cancellation::Background(), seq, 20);
    Poll(io);  // ready handlers only: no timer has expired
    EXPECT_EQ(result, true) << seq;
  }
}

TEST_F(WaitRelayChangedTest, AChangeOrTheContextsEndCutsTheWaitShort) {
  // Only handlers that are ready run under poll(): the one-second timer
  // cannot have fired unless this thread stalls for a second, so a wait
  // that ends under poll() was ended by the wake-up.
  asio::io_context io;
  std::optional<bool> changed, cancelled, untouched;
  auto [ctx, cancel] = tav::Cancellation::WithCancel(tav::Cancellation::Background());
  Start(io, changed, tav::Cancellation::Background(), relays_.relaySequence(), 20);
  Start(io, cancelled, ctx, relays_.relaySequence(), 20);
  Poll(io);
  // An optional tests true when it holds a value, so this checks that the wait is unfinished. A
  // finished wait that answered false is checked with EXPECT_EQ.
  EXPECT_FALSE(changed);
  EXPECT_FALSE(cancelled);

  cancel(tav::Error("client gone"));
  Poll(io);
  EXPECT_EQ(cancelled, false);
  EXPECT_FALSE(changed);

  Change();
  Poll(io);
  EXPECT_EQ(changed, true);

  // A context that has ended before the wait starts ends it at once.
  Start(io, untouched, ctx, relays_.relaySequence(), 20);
  Poll(io);
  EXPECT_EQ(untouched, false);
}

TEST_F(WaitRelayChangedTest, GivesUpAfterCountChecks) {
  asio::io_context io;
  std::optional<bool> result;
  Start(io, result, tav::Cancellation::Background(), relays_.relaySequence(), 2);
  Poll(io);
  EXPECT_FALSE(result);  // still waiting for the second check
  // No restart is needed, because the pending timer counts as work and poll() did not stop the
  // context.
  io.run();              // a second later
  EXPECT_EQ(result, false);
}

TEST_F(WaitRelayChangedTest, OneChangeWakesWaitersOnEveryThread) {
  constexpr int kPerThread = 200;
  asio::io_context a, b;
  // Without the guards run() could return before the first wait is spawned.
  auto guard_a = asio::make_work_guard(a);
  auto guard_b = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  std::atomic<int> woken{0}, other{0}, finished_count{0};
  std::promise<void> all;
  const int64_t seq = relays_.relaySequence();
  for (auto* io : {&a, &b}) {
    for (int i = 0; i < kPerThread; ++i) {
      asio::co_spawn(*io, relays_.waitRelayChanged(tav::Cancellation::Background(), seq, 20),
                     [&](std::exception_ptr, bool changed) {
                       (changed ? woken : other).fetch_add(1);
                       // fetch_add returns the old value, so only the 400th completion sees 400
                       // and fulfils the promise, which may be set once. The outcome is counted
                       // first, so the totals are complete by then.
                       if (finished_count.fetch_add(1) + 1 == 2 * kPerThread) all.set_value();
                     });
    }
  }
  // Posted after the spawns, so it runs once every wait on that thread has
  // started.
  std::promise<void> started_a, started_b;
  asio::post(a, [&] { started_a.set_value(); });
  asio::post(b, [&] { started_b.set_value(); });
  started_a.get_future().wait();
  started_b.get_future().wait();

  Change();
  auto finished = all.get_future();
  bool in_time = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  guard_a.reset();
  guard_b.reset();
  // Unfinished waits would keep run() going and the joins below blocked. Both joins come before
  // the assertion, which returns from the test, because destroying a joinable thread ends the
  // process.
  if (!in_time) {
    a.stop();
    b.stop();
  }
  ta.join();
  tb.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(woken.load(), 2 * kPerThread);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace zelt
