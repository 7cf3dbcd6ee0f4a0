#include "tav/entry/gateway.h"
#include "tav/pkg/log/log.h"
#include "tav/util/sys.h"
#include "testing/testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

namespace tav::entry {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kHttp = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

// A plain blocking client socket.
class Client {
 public:
  explicit Client(const tcp::endpoint& ep) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { Close(); }
  void Send(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // What the server sends within the timeout, up to its close.
  std::string Reply(std::chrono::milliseconds timeout) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      char buf[64];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() >= 2) break;
    }
    return out;
  }
  // True when the server closed the connection within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_unique<Gateway>(io_, "127.0.0.1:0");
    ASSERT_TRUE(gw_->Start(Cancellation::Background()));
  }
  void TearDown() override {
    gw_->Stop();
    gw_.reset();
    io_.Stop();
  }

  // Accepts one connection from l and reads once into a buffer of size n;
  // with all, reads until n bytes have come.
  std::string AcceptAndRead(const std::shared_ptr<Listener>& l, size_t n, std::shared_ptr<Conn>* keep = nullptr,
                            bool all = false) {
    auto fut = asio::co_spawn(io_.At(1), [l, n, all]() -> asio::awaitable<std::pair<std::shared_ptr<Conn>, std::string>> {
      auto conn = co_await l->Accept();
      if (!conn) co_return std::pair<std::shared_ptr<Conn>, std::string>{nullptr, conn.error().text()};
      std::string buf(n, '\0');
      size_t have = 0;
      do {
        auto [ec, got] = co_await (*conn)->async_read_some(asio::buffer(buf.data() + have, n - have),
                                                           asio::as_tuple(asio::use_awaitable));
        have += got;
        if (ec) break;
      } while (all && have < n);
      buf.resize(have);
      co_return std::pair{*conn, buf};
    }, asio::use_future);
    if (fut.wait_for(10s) != std::future_status::ready) return "<timeout>";
    auto [conn, text] = fut.get();
    if (keep) *keep = conn;
    return text;
  }

  // Waits (bounded) until pred holds for the counters.
  bool Eventually(const std::function<bool(const State::Snapshot&)>& pred) {
    return testkit::Eventually([&] { return pred(gw_->state()->Read()); });
  }

  IoPool io_{2};
  std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayTest, RoutesByFirstThreeBytesAndReplaysThem) {
  auto http = gw_->Apply(kHttp);
  auto cli = gw_->Apply({"CLI"});
  struct Case {
    std::string sent;
    std::shared_ptr<Listener> to;
  };
  const Case cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", http}, {"CLI\x01\x02", cli}, {"OPTIONS * HTTP/1.1\r\n\r\n", http}, {"CLIENT", cli}};
  for (const auto& c : cases) {
    Client client(gw_->LocalAddr());
    client.Send(c.sent);
    EXPECT_EQ(AcceptAndRead(c.to, c.sent.size(), nullptr, true), c.sent);
  }
  EXPECT_TRUE(Eventually([](const auto& s) { return s.Request.Total == 4 && s.Traffic.In > 0; }));
}

TEST_F(GatewayTest, SmallReadsTakeReplayedBytesFirst) {
  auto cli = gw_->Apply({"CLI"});
  Client client(gw_->LocalAddr());
  client.Send("CLIxyz");
  std::shared_ptr<Conn> conn;
  EXPECT_EQ(AcceptAndRead(cli, 2, &conn), "CL");
  auto fut = asio::co_spawn(conn->get_executor(), [conn]() -> asio::awaitable<std::string> {
    std::string out;
    char buf[1];
    for (int i = 0; i < 4; ++i) {
      co_await conn->async_read_some(asio::buffer(buf), asio::use_awaitable);
      out += buf[0];
    }
    co_return out;
  }, asio::use_future);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "Ixyz");
}

// An idle HTTP connection waits for readability and then reads at once:
// replayed bytes come first, then what the socket holds, and an empty
// socket or its end are told apart from data.
TEST_F(GatewayTest, TryReadTakesReplayedBytesThenWhatIsThere) {
  auto cli = gw_->Apply({"CLI"});
  struct Case {
    const char* name;
    std::string sent;
    bool close;  // the client closes after sending
    std::vector<size_t> reads;
    std::vector<std::string> want;  // text read, or the error's name
  };
  const Case cases[] = {
      {"all at once", "CLIxyz", false, {16, 16}, {"CLIxyz", "would_block"}},
      {"small buffer", "CLIxyz", false, {2, 16}, {"CL", "Ixyz"}},
      {"replay only, then the end", "CLI", true, {16, 16}, {"CLI", "eof"}},
      {"the end after data", "CLIx", true, {16, 16}, {"CLIx", "eof"}},
  };
  for (const Case& c : cases) {
    Client client(gw_->LocalAddr());
    client.Send(c.sent);
    if (c.close) client.Close();
    auto accepted = asio::co_spawn(io_.At(1), cli->Accept(), asio::use_future);
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << c.name;
    auto conn = accepted.get();
    ASSERT_TRUE(conn) << c.name;
    // On the connection's own thread: readiness, then the reads.
    auto fut = asio::co_spawn((*conn)->get_executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      co_await (*conn)->async_wait_read(asio::use_awaitable);
      for (size_t size : c.reads) {
        std::string buf(size, '\0');
        boost::system::error_code ec;
        size_t n = (*conn)->TryRead(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
          got.push_back("would_block");
        } else if (ec == asio::error::eof) {
          got.push_back("eof");
        } else if (ec) {
          got.push_back(ec.message());
        } else {
          got.push_back(buf.substr(0, n));
        }
      }
      co_return got;
    }, asio::use_future);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(fut.get(), c.want) << c.name;
  }
}

TEST_F(GatewayTest, PrefixArrivingInPiecesIsReplayedWhole) {
  auto cli = gw_->Apply({"CLI"});
  const std::pair<std::string, std::string> cases[] = {{"", "CLIxyz"}, {"C", "LIxyz"}, {"CL", "Ixyz"}};
  for (const auto& [first, rest] : cases) {
    const int64_t accepted = gw_->state()->Read().Request.Total;
    Client client(gw_->LocalAddr());
    client.Send(first);
    // Accepted, so its first bytes have been looked at: the rest comes after.
    ASSERT_TRUE(Eventually([&](const auto& s) { return s.Request.Total == accepted + 1; }));
    client.Send(rest);
    EXPECT_EQ(AcceptAndRead(cli, (first + rest).size(), nullptr, true), first + rest) << first;
  }
}

TEST_F(GatewayTest, HandoffTakesConnectionsInsteadOfTheQueue) {
  auto cli = gw_->Apply({"CLI"});
  Client queued(gw_->LocalAddr());
  queued.Send("CLIq");
  EXPECT_TRUE(Eventually([](const auto& s) { return s.Concurrency == 1; }));
  EXPECT_TRUE(testkit::Eventually([&] { return cli->Queued() == 1; }));

  std::promise<std::string> handedOver;
  cli->SetHandoff([&](std::shared_ptr<Conn> conn) {
    asio::co_spawn(conn->get_executor(), [conn, &handedOver]() -> asio::awaitable<void> {
      std::string buf(16, '\0');
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      buf.resize(n);
      conn->Close();
      handedOver.set_value(buf);
    }, asio::detached);
  });
  // The first bytes there when the connection is accepted, and not yet.
  const std::pair<std::string, std::string> cases[] = {{"CLIh", ""}, {"C", "LIx"}};
  for (const auto& [first, rest] : cases) {
    handedOver = {};
    const int64_t accepted = gw_->state()->Read().Request.Total;
    Client handed(gw_->LocalAddr());
    handed.Send(first);
    if (!rest.empty()) {
      ASSERT_TRUE(Eventually([&](const auto& s) { return s.Request.Total == accepted + 1; }));
      handed.Send(rest);
    }
    auto got = handedOver.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), first + rest);
  }
  EXPECT_EQ(AcceptAndRead(cli, 16), "CLIq");  // queued before the hand-off: still accepted
}

TEST_F(GatewayTest, DiscardsWhatMatchesNothing) {
  gw_->Apply(kHttp);
  const std::string cases[] = {"GE", "get / HTTP/1.1\r\n", "XYZW", ""};
  int64_t want = 0;
  for (const auto& sent : cases) {
    Client client(gw_->LocalAddr());
    client.Send(sent);
    if (sent.size() < 3) client.Close();
    ++want;
    EXPECT_TRUE(Eventually([&](const auto& s) { return s.Request.Discarded == want && s.Concurrency == 0; })) << sent;
  }
}

TEST_F(GatewayTest, SilentClientsAreClosedAtTheDeadlineWithoutStallingOthers) {
  gw_->SetSniffDeadline(300ms);
  auto cli = gw_->Apply({"CLI"});
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Client>(gw_->LocalAddr()));
  Client talker(gw_->LocalAddr());
  talker.Send("CLI");
  EXPECT_EQ(AcceptAndRead(cli, 3), "CLI");  // not queued behind the silent ones
  for (auto& c : silent) EXPECT_TRUE(c->ClosedByPeer(5s));
  EXPECT_TRUE(Eventually([](const auto& s) { return s.Request.Discarded == 8; }));
}

TEST_F(GatewayTest, BindRules) {
  auto l = std::make_shared<Listener>(io_.At(0).get_executor(), gw_->LocalAddr(), gw_->state());
  auto st = gw_->Bind("GE", l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "short feature");
  st = gw_->Bind("GET", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid listener");

  auto nothing = gw_->Apply({"GE"});  // too short: nothing routed to it
  auto first = gw_->Apply({"GET"});
  auto later = gw_->Apply({"GET"});  // same feature: the later listener wins
  Client client(gw_->LocalAddr());
  client.Send("GET /");
  EXPECT_EQ(AcceptAndRead(later, 16), "GET /");
}

TEST_F(GatewayTest, ConnCloseCountsOnce) {
  auto cli = gw_->Apply({"CLI"});
  Client client(gw_->LocalAddr());
  client.Send("CLI");
  std::shared_ptr<Conn> conn;
  ASSERT_EQ(AcceptAndRead(cli, 3, &conn), "CLI");
  EXPECT_EQ(gw_->state()->Read().Concurrency, 1);
  auto closeTwice = asio::co_spawn(conn->get_executor(), [conn]() -> asio::awaitable<bool> {
    bool first = conn->Close().has_value();
    bool second = conn->Close().has_value();
    co_return first && second;
  }, asio::use_future);
  EXPECT_TRUE(closeTwice.get());
  auto s = gw_->state()->Read();
  EXPECT_EQ(s.Concurrency, 0);
  EXPECT_EQ(s.Request.Processed, 1);
  EXPECT_TRUE(client.ClosedByPeer(5s));
}

TEST_F(GatewayTest, DirectListenerTakesEverythingUncounted) {
  auto direct = std::make_shared<Listener>(io_.At(0).get_executor(), gw_->LocalAddr(), gw_->state());
  gw_->Direct(direct);
  Client client(gw_->LocalAddr());
  client.Send("zz");  // no feature, too short: still handed over
  std::shared_ptr<Conn> conn;
  EXPECT_EQ(AcceptAndRead(direct, 8, &conn), "zz");
  auto s = gw_->state()->Read();
  EXPECT_EQ(s.Request.Total, 0);
  EXPECT_EQ(s.Concurrency, 0);
  EXPECT_EQ(s.Traffic.In, 0);
}

TEST_F(GatewayTest, ClosedListenerDiscardsQueuedAndRefusesAccept) {
  auto cli = gw_->Apply({"CLI"});
  Client a(gw_->LocalAddr()), b(gw_->LocalAddr());
  a.Send("CLI");
  b.Send("CLI");
  EXPECT_TRUE(Eventually([](const auto& s) { return s.Concurrency == 2; }));
  EXPECT_TRUE(testkit::Eventually([&] { return cli->Queued() == 2; }));
  cli->Close();
  cli->Close();
  EXPECT_TRUE(Eventually([](const auto& s) { return s.Request.Discarded == 2 && s.Concurrency == 0; }));
  EXPECT_EQ(AcceptAndRead(cli, 3), kClosedPipe);
  EXPECT_TRUE(a.ClosedByPeer(5s));
}

TEST_F(GatewayTest, StopEndsAcceptingAndRunsOnce) {
  EXPECT_EQ(gw_->state()->Read().Accepting, 1);
  EXPECT_EQ(gw_->state()->Read().Processing, 1);
  EXPECT_TRUE(gw_->Stop());
  EXPECT_TRUE(gw_->Stop());
  auto s = gw_->state()->Read();
  EXPECT_EQ(s.Accepting, 0);
  EXPECT_EQ(s.Processing, 0);
}

TEST(GatewayStartTest, ListenErrors) {
  // With several threads each listens on a socket of its own, sharing the
  // port: a second gateway must still find the port in use.
  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    IoPool io(threads);
    Gateway first(io, "127.0.0.1:0");
    ASSERT_TRUE(first.Start(Cancellation::Background()));
    std::string busy = "127.0.0.1:" + std::to_string(first.LocalAddr().port());
    Gateway second(io, busy);
    auto st = second.Start(Cancellation::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "listen tcp " + busy + ": bind: Address already in use");
    Gateway bad(io, "nowhere");
    ASSERT_FALSE(bad.Start(Cancellation::Background()));
  }
}

// Runs the gateway in a child process whose open-file limit is 64. The
// parent connects until the child runs out of descriptors, checks that the
// port stays open and healthy, closes its connections and expects a new
// client to be served.
TEST(GatewayDescriptorsTest, AcceptingResumesOnceDescriptorsAreBack) {
#if defined(TAV_ADDRESS_SANITIZER)
  // The undefined-behaviour checks of that build probe memory through a
  // pipe the first time they meet a type, and report false errors in a
  // process that has no descriptor left, which is this test's point.
  GTEST_SKIP() << "run without the sanitizers";
#endif
  int ports[2], control[2];
  ASSERT_EQ(pipe(ports), 0);
  ASSERT_EQ(pipe(control), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ports[0]);
    close(control[1]);  // or the control pipe never reads its end
    tav::log::Default().SetLevel(0);
    IoPool io(1);
    Gateway gw(io, "127.0.0.1:0");
    gw.SetAcceptBackoff(5ms, 50ms);
    if (!gw.Start(Cancellation::Background())) _exit(11);
    auto l = gw.Apply({"GET"});
    // Answers each connection "ok" and holds it until the client closes.
    asio::co_spawn(io.At(0), [l]() -> asio::awaitable<void> {
      for (;;) {
        auto conn = co_await l->Accept();
        if (!conn) co_return;
        asio::co_spawn((*conn)->get_executor(), [c = *conn]() -> asio::awaitable<void> {
          co_await asio::async_write(*c, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
          char buf[64];
          for (;;) {
            auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
          }
          c->Close();
        }, asio::detached);
      }
    }, asio::detached);
    uint16_t port = gw.LocalAddr().port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(12);
    // On 'l' lowers its open-file limit to 64, once the parent has had a
    // connection served; on '?' reports the accept loop's flag, on 'f'
    // whether an accept has failed. Ends when the parent closes its end.
    char ask;
    while (read(control[0], &ask, 1) == 1) {
      if (ask == 'l') {
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
      }
      char answer = ask == 'f' ? static_cast<char>(gw.AcceptFailures() > 0)
                               : static_cast<char>(gw.state()->Accepting.load());
      if (write(ports[1], &answer, 1) != 1) _exit(13);
    }
    gw.Stop();
    io.Stop();
    _exit(0);
  }
  close(ports[1]);
  close(control[0]);
  signal(SIGPIPE, SIG_IGN);  // a child that died fails the test, not the process
  uint16_t port = 0;
  ASSERT_EQ(read(ports[0], &port, sizeof port), ssize_t(sizeof port));
  auto tell = [&](char ask) {
    char got = 0;
    EXPECT_EQ(write(control[1], &ask, 1), 1);
    EXPECT_EQ(read(ports[0], &got, 1), 1);
    return got;
  };
  auto accepting = [&] { return tell('?'); };
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  {
    Client warm(ep);
    warm.Send("GET");
    ASSERT_EQ(warm.Reply(5s), "ok");
  }
  tell('l');
  // Far more connections than the child has descriptors: the ones beyond
  // wait in its backlog.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(ep));
    clients.back()->Send("GET");
  }
  ASSERT_TRUE(testkit::Eventually([&] { return tell('f') == 1; }));  // out of descriptors
  EXPECT_EQ(accepting(), 1);
  clients.clear();
  // A new client is served once the others have gone.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Client c(ep);
    c.Send("GET");
    served = c.Reply(1s) == "ok";
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(accepting(), 1);
  close(control[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ports[0]);
}

TEST(StateTest, JsonForm) {
  State s;
  s.Accepting = 1;
  s.Concurrency = 2;
  s.IncRequest(5);
  s.IncRequestDiscarded(1);
  s.IncTrafficIn(30);
  s.IncTrafficOut(40);
  EXPECT_EQ(s.Json(),
            R"({"accepting":1,"processing":0,"concurrency":2,"request":{"total":5,"processed":0,"discarded":1},"traffic":{"in":30,"out":40}})");
}

TEST(ParseListenAddressTest, Forms) {
  EXPECT_EQ(ParseListenAddress("127.0.0.1:80")->port(), 80);
  EXPECT_TRUE(ParseListenAddress("[::1]:80")->address().is_v6());
  EXPECT_TRUE(ParseListenAddress(":18080")->address().is_unspecified());
  EXPECT_FALSE(ParseListenAddress("127.0.0.1:99999"));
  EXPECT_FALSE(ParseListenAddress("127.0.0.1"));
}

}  // namespace
}  // namespace tav::entry
