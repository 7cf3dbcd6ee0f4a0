/*
 * Exercises the HTTP service at two levels: requests passed straight to ServeHTTP with fake
 * request and response objects, and raw bytes sent over loopback sockets through a gateway to a
 * running Serve loop. The direct tests run on the calling thread and cover registration,
 * envelopes, CORS headers, fallbacks, and the order of middleware and hooks. The socket fixture
 * registers its routes and sets timeouts and limits before it spawns Serve, since routes are
 * looked up without a lock. Its sockets carry a five-second receive timeout, so a hang turns into
 * a failed check. Atomic counters, raised by the deferred handler on a network thread, tell the
 * test thread when a request has got far enough for the next step.
 */
#include "tav/entry/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/describe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "tav/entry/gateway.h"
#include "tav/entry/http/testing.h"
#include "tav/runtime.h"
#include "tav/value.h"
#include "testing/testing.h"

namespace tav::entry::http {
namespace {

using namespace std::chrono_literals;

using testing::FakeRequest;
using testing::FakeResponse;
using testing::HeaderList;

// The JSON names in the tags differ from the member names, so a body with "name" and "count" shows
// that the tags were applied.
struct Item {
  std::string Name;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (Name, Count))
TAV_FIELD_TAGS(Item, {.field = "Name", .json = "name"}, {.field = "Count", .json = "count"})

class DispatchTest : public ::testing::Test {
 protected:
  // Runs one request on the calling thread and returns the recorded response by value. The query
  // is handed over undecoded and apart from the path, which goes to the router as given.
  FakeResponse Do(const std::string& method, const std::string& path, HeaderList headers = {},
                  const std::string& query = "") {
    FakeRequest r;
    r.method = method;
    r.path = path;
    r.headers = std::move(headers);
    r.query = query;
    FakeResponse w;
    srv_.ServeHTTP(w, r);
    return w;
  }
  // Serve is what normally installs these two fallbacks. These tests call ServeHTTP without it, so
  // the 404 and 405 envelopes depend on setting them here.
  void SetUp() override {
    srv_.router().NotFound = NotFound;
    srv_.router().MethodNotAllowed = NotAllowed;
  }
  // GoogleTest makes a new fixture for each test, so routes registered in one test cannot match in
  // another.
  Server srv_{Cancellation::Background()};
};

TEST_F(DispatchTest, HandleNormalisesMethodAndPathAndReplaces) {
  // An empty method becomes POST and an empty path becomes "/", so this is the route "POST /".
  srv_.Handle("", "", [](Context& c) { return c.Error(1, "root"); });
  // "x" gains its leading slash and is stored as "GET /x". The next registration has the same key
  // and replaces this one, so the lookup answers with code 3.
  srv_.Handle("GET", "x", [](Context& c) { return c.Error(2, "first"); });
  srv_.Handle("GET", "/x", [](Context& c) { return c.Error(3, "second"); });
  EXPECT_EQ(Do("POST", "/").body, "{\"code\":1,\"reason\":\"root\"}\n");
  EXPECT_EQ(Do("GET", "/x").body, "{\"code\":3,\"reason\":\"second\"}\n");
}

TEST_F(DispatchTest, Envelopes) {
  // The envelope's code is separate from the HTTP status: 4104 appears in the body while the
  // status stays 200.
  srv_.Handle("GET", "/err", [](Context& c) { return c.Error(4104, "namespace not found"); });
  srv_.Handle("GET", "/none", [](Context& c) { return c.Success(); });
  // An empty list must still appear as "data":[], whereas Success without an argument leaves the
  // data field out.
  srv_.Handle("GET", "/empty", [](Context& c) { return c.Success(std::vector<Item>{}); });
  // A handler's text keeps "<", "&" and ">" as they are, unlike the fallback texts, which escape
  // HTML.
  srv_.Handle("GET", "/text", [](Context& c) { return c.Success(std::string("<a&b>")); });
  srv_.Handle("GET", "/items", [](Context& c) { return c.Success(std::vector<Item>{{"a", 1}}); });
  struct Case {
    std::string path, ua, body;
  };
  // The last two rows differ only in the case of the user agent's first letter: "curl/8.0" gets
  // the indented form and "Curl/8.0" the compact one, so the match is case-sensitive.
  const Case cases[] = {
      {"/err", "", "{\"code\":4104,\"reason\":\"namespace not found\"}\n"},
      {"/none", "", "{\"code\":0}\n"},
      {"/empty", "", "{\"code\":0,\"data\":[]}\n"},
      {"/text", "", "{\"code\":0,\"data\":\"<a&b>\"}\n"},
      {"/items", "Curl/8.0", "{\"code\":0,\"data\":[{\"name\":\"a\",\"count\":1}]}\n"},
      {"/items", "curl/8.0",
       "{\n\t\"code\": 0,\n\t\"data\": [\n\t\t{\n\t\t\t\"name\": \"a\",\n\t\t\t\"count\": 1\n\t\t}\n\t]\n}\n"},
  };
  for (const auto& c : cases) {
    HeaderList h;
    // An empty entry means that no User-Agent header is sent at all, not one with an empty value.
    if (!c.ua.empty()) h.emplace_back("User-Agent", c.ua);
    FakeResponse w = Do("GET", c.path, h);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path << " " << c.ua;
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "*");
    // Comparing the whole list also catches a second Vary value: an ordinary request gets just
    // Origin, while OPTIONS adds two more.
    EXPECT_EQ(w.All("Vary"), std::vector<std::string>{"Origin"});
  }
}

// ServeHTTP answers OPTIONS before it consults the router, so a path without a route gets 204
// rather than 404.
TEST_F(DispatchTest, OptionsForAnyPath) {
  for (bool ask : {false, true}) {
    HeaderList h;
    if (ask) h.emplace_back("Access-Control-Request-Headers", "X-Token");
    FakeResponse w = Do("OPTIONS", "/not/registered", h);
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.All("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    // The requested header names are echoed back. Without a request header the answer must lack
    // this header altogether, not carry it empty.
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Headers"), ask ? std::optional<std::string>("X-Token") : std::nullopt);
  }
}

TEST_F(DispatchTest, Fallbacks) {
  srv_.Handle("GET", "/only-get", [](Context& c) { return c.Success(); });
  // The curl user agent would get indented JSON from a handler's envelope; the fallbacks pass
  // indent = false, so this body stays compact.
  FakeResponse nf = Do("GET", "/nope", {{"User-Agent", "curl/8"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"code\":404,\"reason\":\"requested URL /nope was not found on this server\"}\n");
  // The path exists under GET alone. With HandleMethodNotAllowed set in the server's constructor,
  // another method gives 405 instead of 404.
  FakeResponse na = Do("PUT", "/only-get");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "{\"code\":405,\"reason\":\"PUT URL /only-get was not allow on this server\"}\n");
  EXPECT_TRUE(na.GetHeader("Allow").has_value());
  FakeResponse esc = Do("GET", "/<x>");
  EXPECT_EQ(esc.body, "{\"code\":404,\"reason\":\"requested URL /\\u003cx\\u003e was not found on this server\"}\n");
}

TEST_F(DispatchTest, ParamPrefersRouteThenQuery) {
  std::string got;
  srv_.Handle("GET", "/ns/:name", [&](Context& c) {
    // "name" is in both the route and the query, and the route's "office" wins over "q". "other"
    // comes from the query with %20 decoded to a space, and "missing" gives an empty string, hence
    // the trailing bar.
    got = c.Param("name") + "|" + c.Param("other") + "|" + c.Param("missing");
    return c.Success();
  });
  Do("GET", "/ns/office", {}, "name=q&other=o%20k");
  EXPECT_EQ(got, "office|o k|");
}

// A middleware that notes its entry and exit around the handler it wraps.
Middleware Trace(const std::string& name, std::string& log) {
  // This outer lambda runs when a route is composed, the inner one on each request. The log is
  // held by reference, so the string must outlive every request that passes through the
  // middleware.
  return [name, &log](HandleFunc next) -> HandleFunc {
    return [name, &log, next = std::move(next)](Context& c) {
      log += name + "> ";
      // The status is kept until the exit is logged and then passed on unchanged, so a failure
      // further in still reaches the server.
      auto st = next(c);
      log += "<" + name + " ";
      return st;
    };
  };
}

TEST(CompositionTest, RouteMiddlewareOutermostEachWrapsOnce) {
  struct Case {
    std::vector<std::string> server, route;
    bool useAfterHandle;
    std::string want;
  };
  // Composition wraps from the inside out. For the row with s1, s2, r1 and r2 the handler is
  // wrapped by s2, then s1, then r2, then r1, so entry runs r1, s1's group after r2, and exits
  // come back in reverse.
  const Case cases[] = {
      {{}, {}, false, "h "},
      {{"s1", "s2"}, {}, false, "s1> s2> h <s2 <s1 "},
      {{}, {"r1", "r2"}, false, "r1> r2> h <r2 <r1 "},
      {{"s1", "s2"}, {"r1", "r2"}, false, "r1> r2> s1> s2> h <s2 <s1 <r2 <r1 "},
      {{"s1", "s2"}, {"r1"}, true, "r1> s1> s2> h <s2 <s1 <r1 "},
  };
  for (const auto& c : cases) {
    std::string log;
    Server srv{Cancellation::Background()};
    auto useAll = [&] {
      // When routes already exist, each Use composes them again from the bare handler, not from
      // the earlier result. Adding s2 after s1 therefore does not wrap s1 twice.
      for (const auto& name : c.server) srv.Use(Trace(name, log));
    };
    if (!c.useAfterHandle) useAll();
    std::vector<Middleware> own;
    for (const auto& name : c.route) own.push_back(Trace(name, log));
    srv.Handle("GET", "/x", [&](Context& ctx) {
      log += "h ";
      return ctx.Success();
    }, own);
    if (c.useAfterHandle) useAll();
    for (int request = 0; request < 2; ++request) {  // no layer accumulates across requests
      log.clear();
      FakeRequest r;
      r.path = "/x";
      FakeResponse w;
      srv.ServeHTTP(w, r);
      EXPECT_EQ(log, c.want) << c.want << " request " << request;
      EXPECT_EQ(w.body, "{\"code\":0}\n");
    }
  }
}

TEST(BeforeRequestTest, RunLastToFirstAndTheFirstFailureEndsTheRequest) {
  struct Hook {
    bool ok;
    bool writes = false;  // answers before failing
  };
  struct Case {
    std::vector<Hook> hooks;  // in the order added
    std::string want;
    std::string body;
  };
  // Hooks are numbered in the order added and run from the last, so b1 comes before b0. In the
  // third row b1 passes and b0 fails, and neither the middleware nor the handler is entered.
  const Case cases[] = {
      {{}, "m> h <m ", "{\"code\":0}\n"},
      {{{true}, {true}}, "b1 b0 m> h <m ", "{\"code\":0}\n"},
      {{{false}, {true}}, "b1 b0 ", ""},
      {{{true}, {false}}, "b1 ", ""},
      {{{true}, {false, true}}, "b1 ", "{\"code\":401,\"reason\":\"denied\"}\n"},
  };
  for (const auto& c : cases) {
    std::string log;
    Server srv{Cancellation::Background()};
    for (size_t i = 0; i < c.hooks.size(); ++i) {
      // The hook's settings are copied into the lambda, while the log is shared by reference so
      // that hooks, middleware and handler write to one sequence.
      srv.Before([&log, i, hook = c.hooks[i]](Context& ctx) -> tav::Status {
        log += "b" + std::to_string(i) + " ";
        // Error's own result is dropped so that the line below alone decides whether the hook
        // fails. What Error wrote stays as the answer.
        if (hook.writes) (void)ctx.Error(401, "denied");
        if (!hook.ok) return Fail("refused");
        return {};
      });
    }
    srv.Use(Trace("m", log));
    srv.Handle("GET", "/x", [&](Context& ctx) {
      log += "h ";
      return ctx.Success();
    });
    FakeRequest r;
    r.path = "/x";
    FakeResponse w;
    srv.ServeHTTP(w, r);
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(w.body, c.body) << c.want;
    // The server calls SetStatus(503) after a failed hook, yet the fake response still shows
    // status 0, meaning nothing was written. A hook that answers through Error before failing
    // leaves 200, with 401 only in the envelope.
    EXPECT_EQ(w.status, c.body.empty() ? 0 : 200) << "a failed hook writes nothing itself";
  }
}

TEST(RealIpTest, Rules) {
  struct Case {
    HeaderList headers;
    std::string remote, want;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "10.0.0.1, 203.0.113.7, 198.51.100.2"}}, "1.1.1.1:1", "203.0.113.7"},
      {{{"X-Forwarded-For", "10.0.0.1, 192.168.1.1"}}, "1.1.1.1:1", "192.168.1.1"},
      {{{"Cf-Connecting-Ip", "198.51.100.9"}, {"X-Real-Ip", "198.51.100.10"}}, "1.1.1.1:1", "198.51.100.9"},
      {{{"x-real-ip", " 2001:db8::1 "}}, "1.1.1.1:1", "2001:db8::1"},
      {{{"X-Forwarded-For", ""}}, "198.51.100.3:4444", "198.51.100.3"},
      {{}, "[2001:db8::5]:80", "2001:db8::5"},
      {{{"X-Forwarded-For", "fd00::1, 172.16.5.5, junk"}}, "1.1.1.1:1", "junk"},
      {{}, "garbage", ""},
  };
  for (const auto& c : cases) {
    FakeRequest r;
    r.headers = c.headers;
    r.remote = c.remote;
    FakeResponse w;
    // The context is bound to its request by reset, as the server does for a pooled one, so the
    // address rules are tested without a route or a server.
    Context ctx;
    router::Params none;
    ctx.reset(r, w, none);
    EXPECT_EQ(ctx.RealIp(), c.want) << c.remote;
  }
}

// Over the wire: the gateway hands connections to the service.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway has to be running before a test connects, because the clients ask it for the
    // port it was given.
    ASSERT_TRUE(gw_.Start(Cancellation::Background()));
    srv_.Handle("GET", "/hello", [](Context& c) { return c.Success(std::string("world")); });
    // The route allows kMaxBody so that the service's own limit decides: BodyLimit takes the
    // smaller of 32 MiB and this fixture's 32 KiB.
    srv_.Handle("POST", "/size", [](Context& c) { return c.Success(c.request().Body().size()); }, {}, kMaxBody);
    srv_.Handle("GET", "/headers", [](Context& c) {
      // The calls below pair up with the lines counted in HeadersAsSetOnTheWire: replacing under
      // another spelling, adding a second value, a line break inside a value, and a content type
      // that Success then sets again.
      Response& w = c.response();
      w.SetHeader("X-One", "a");
      w.SetHeader("x-one", "b");
      w.AddHeader("X-Many", "1");
      w.AddHeader("X-Many", "2");
      w.SetHeader("X-Split", "a\r\nInjected: yes");
      w.SetHeader("Content-Type", "text/plain");
      return c.Success();
    });
    // Answers after the "after" query's milliseconds, or when its request
    // is cancelled (the answer then says so).
    srv_.Handle("GET", "/later", [this](Context& c) {
      auto delay = std::chrono::milliseconds(std::stoi(c.Query("after")));
      // The context returns to the thread's pool once the handler has returned, so the work takes
      // the cancellation and the delay by value and does not touch c. A coroutine lambda reads its
      // captures from the closure, which has to stay alive until the coroutine ends.
      c.Defer([this, done = c.RequestCancellation(), delay](Response& w) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // A timer must not be used from two threads at once, so the callback posts the cancel to
        // the timer's own executor instead of cancelling wherever it happens to run.
        auto sub = done->OnCancel([&timer, ex = timer.get_executor()] {
          asio::post(ex, [&timer] { timer.cancel(); });
        });
        // Counted only after the subscription above exists, so a test that sees the number rise
        // knows that a cancellation will find the callback.
        waiting_.fetch_add(1);
        // as_tuple delivers the error of a cancelled wait as a value. With an exception instead,
        // the count and the write below would be skipped.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (done->Cancelled()) cancelled_.fetch_add(1);
        w.Write(done->Cancelled() ? "cancelled\n" : "late\n");
      });
      // Success without an answer: the server then takes the deferred work from the context and
      // hands it to the response.
      return Status{};
    });
    srv_.Handle("GET", "/xff", [](Context& c) {
      return c.Success(std::string(c.request().Header("X-Forwarded-For").value_or("none")));
    });
    srv_.Handle("GET", "/big", [](Context& c) {
      c.response().Write(BigBody());
      return Status{};
    });
    // A derived fixture sets timeouts_ in its constructor, which GoogleTest runs before SetUp.
    srv_.SetTimeouts(timeouts_);
    srv_.SetLimits({.header = 8 * 1024, .body = kBody});
    auto listener = gw_.Apply(kFeatures);
    // Spawned last, because Serve begins taking connections and from then on routes, limits and
    // timeouts are read from network threads.
    asio::co_spawn(io_.At(0), srv_.Serve(listener), asio::detached);
  }
  // Waits, bounded, until n deferred requests have seen their cancellation.
  bool WaitCancelled(int n) {
    // Waiting for at least n and then checking for exactly n also fails when more requests were
    // cancelled than the test expects.
    return testkit::Eventually([&] { return cancelled_.load() >= n; }) && cancelled_.load() == n;
  }
  std::atomic<int> cancelled_{0};
  std::atomic<int> waiting_{0};  // deferred requests that have started to wait
  void TearDown() override {
    // The server goes first, while the network threads still run, because Shutdown waits for
    // sessions that end on those threads. A test that has already shut the server down is fine:
    // the second call returns at once.
    srv_.Shutdown();
    gw_.Stop();
    io_.Stop();
  }
  // Returns an open socket that the caller must close. After five seconds without data a read
  // fails with EAGAIN instead of blocking on.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw_.LocalAddr().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // 16 MiB, more than a socket takes at once, in a pattern that shows
  // bytes lost, repeated or out of order.
  static const std::string& BigBody() {
    // Built once, even if a network thread and the test thread arrive here together, and then
    // shared by the handler and the comparison.
    static const std::string body = [] {
      std::string b(16 << 20, '\0');
      // The period of 23 does not divide a power of two, so a lost or repeated block shifts the
      // pattern. Losing 4096 bytes, for example, moves each later letter by 2, as 4096 = 178 * 23
      // + 2.
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
      return b;
    }();
    return body;
  }
  struct Reply {
    std::string bytes;
    bool closed = false;  // the server closed the connection
  };
  // Sends raw bytes and reads until the server closes the connection (or,
  // bounded, 5 seconds pass).
  Reply Exchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw_.LocalAddr().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Send may take only part of the bytes, hence the loop. The whole request goes out before
    // anything is read, so requests should stay small enough that neither side waits on a full
    // buffer.
    for (size_t sent = 0; sent < request.size();) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may stop reading early
      sent += static_cast<size_t>(n);
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Reply out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.bytes.append(buf, static_cast<size_t>(n));
    // Zero means an orderly end of the stream. A reset or a timeout gives -1 and leaves closed
    // false, though the bytes read so far are kept.
    out.closed = n == 0;
    close(fd);
    return out;
  }
  // Declared before the gateway, which is built from it and, as members are destroyed in reverse
  // order, goes away before it.
  IoPool io_{2};
  // Port 0 lets the system pick a free port, so test runs side by side do not collide.
  Gateway gw_{io_, "127.0.0.1:0"};
  Server srv_{Cancellation::Background()};
  Timeouts timeouts_;
  // The largest body the service takes here: small, so that the tests of
  // the limit move kilobytes, not megabytes.
  static constexpr uint64_t kBody = 32 * 1024;
};

TEST_F(WireTest, KeepAliveAndHead) {
  // Three requests go out at once on one connection. The last asks for the connection to close,
  // which ends the read without waiting for the timeout.
  Reply out = Exchange(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.closed);
  EXPECT_NE(out.bytes.find("HTTP/1.1 200 OK"), std::string::npos) << out.bytes;
  EXPECT_NE(out.bytes.find("{\"code\":0,\"data\":\"world\"}\n"), std::string::npos) << out.bytes;
  EXPECT_NE(out.bytes.find("HTTP/1.1 404 Not Found"), std::string::npos) << out.bytes;
  size_t first = out.bytes.find("\"world\"");
  EXPECT_EQ(out.bytes.find("\"world\"", first + 1), std::string::npos) << "HEAD sent a body";
}

TEST_F(WireTest, ShutdownClosesOpenConnections) {
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, sent;
    bool answered;
  };
  const Case cases[] = {
      {"idle after a request", hello, true},
      {"in the middle of a head", "GET /hello HTTP/1.1\r\nHo", false},
      {"in the middle of a body", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = Connect();
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    if (c.answered) {
      char buf[512];
      // Reading the answer makes sure the first request is finished, so the shutdown meets an idle
      // connection.
      EXPECT_GT(read(fd, buf, sizeof buf), 0) << c.name;
    }
    fds.push_back(fd);
  }
  // Every connection has reached the service before it shuts down.
  testkit::Eventually([&] { return gw_.state()->Read().Concurrency >= 3; });
  // The result of the wait above is not looked at; this check stops the test unless exactly three
  // connections are open.
  ASSERT_EQ(gw_.state()->Read().Concurrency, 3);
  srv_.Shutdown();
  for (size_t i = 0; i < fds.size(); ++i) {
    // Closed with nothing more sent; a reset when the request's bytes were
    // still unread (a timeout would fail with EAGAIN).
    char buf[512];
    ssize_t n = read(fds[i], buf, sizeof buf);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << cases[i].name << ": " << n << " " << strerror(errno);
    close(fds[i]);
  }
}

TEST_F(WireTest, DeferredWorkAnswersLaterOrEndsWithItsClient) {
  // Finished work answers in order, and the connection serves on.
  Reply out = Exchange(
      "GET /later?after=50 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.closed);
  size_t late = out.bytes.find("\r\n\r\nlate\n");
  EXPECT_NE(late, std::string::npos) << out.bytes;
  // The second request was already sent while the first was waiting, so its answer must not
  // overtake the deferred one.
  EXPECT_GT(out.bytes.find("\"world\""), late) << out.bytes;
  EXPECT_EQ(cancelled_.load(), 0);

  // A client that goes away cancels its request at once.
  int fd = Connect();
  // A minute is far longer than the test waits anywhere, so the work can end here only by being
  // cancelled.
  const std::string wait = "GET /later?after=60000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, wait.data(), wait.size(), MSG_NOSIGNAL), ssize_t(wait.size()));
  // Closing before the work has subscribed would test another path, hence the wait for the count.
  ASSERT_TRUE(testkit::Eventually([&] { return waiting_.load() == 2; }));  // the first request waited too
  close(fd);
  EXPECT_TRUE(WaitCancelled(1));

  // So does the service's shutdown, and the connection closes unanswered.
  fd = Connect();
  ASSERT_EQ(send(fd, wait.data(), wait.size(), MSG_NOSIGNAL), ssize_t(wait.size()));
  ASSERT_TRUE(testkit::Eventually([&] { return waiting_.load() == 3; }));
  srv_.Shutdown();
  EXPECT_TRUE(WaitCancelled(2));
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::string(buf, n > 0 ? n : 0);
  close(fd);
}

TEST_F(WireTest, HeadersAsSetOnTheWire) {
  Reply out = Exchange("GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The two extra bytes keep the line break after the last header, so that it too matches a
  // pattern with a break on both sides.
  std::string head = out.bytes.substr(0, out.bytes.find("\r\n\r\n") + 2);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    // Neighbouring lines share one line break, so the next search starts one byte further on.
    // Skipping the whole match would miss a repeated line directly below.
    for (size_t at = head.find(line); at != std::string::npos; at = head.find(line, at + 1)) ++n;
    return n;
  };
  // The later spelling "x-one" replaces "X-One", and the carriage return and line feed in X-Split
  // each become a space, so no Injected line appears. The length of 11 is the ten characters of
  // {"code":0} plus the newline.
  const std::pair<std::string, size_t> lines[] = {
      {"\r\nX-One: a\r\n", 0},  {"\r\nx-one: b\r\n", 1},   {"\r\nX-Many: 1\r\n", 1},
      {"\r\nX-Many: 2\r\n", 1}, {"\r\nX-Split: a  Injected: yes\r\n", 1}, {"\r\nInjected:", 0},
      {"\r\nContent-Type: application/json\r\n", 1}, {"Content-Type: text/plain", 0},
      {"\r\nContent-Length: 11\r\n", 1}, {"\r\nConnection: close\r\n", 1},
  };
  for (const auto& [line, want] : lines) EXPECT_EQ(count(line), want) << line << "\n" << head;
}

// An answer larger than the socket takes at once goes out as the client
// reads, intact, and the connection serves the next request after it.
TEST_F(WireTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  Reply out = Exchange(
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(out.closed);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(out.bytes.rfind("HTTP/1.1 200 OK", 0), 0u);
  const size_t head_end = out.bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(out.bytes.substr(0, head_end).find(std::to_string(BigBody().size())), std::string::npos);
  const std::string_view rest = std::string_view(out.bytes).substr(head_end + 4);
  ASSERT_GE(rest.size(), BigBody().size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on failure.
  EXPECT_TRUE(rest.substr(0, BigBody().size()) == BigBody()) << "the large body arrived altered";
  const std::string_view next = rest.substr(BigBody().size());
  // The second answer has to begin on the byte right after the large body; a stray or missing byte
  // between them fails here.
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK", 0), 0u) << next.substr(0, 200);
  EXPECT_NE(next.find("world"), std::string_view::npos) << next.substr(0, 200);
}

// The same service with every deadline at 400 ms.
class DeadlineTest : public WireTest {
 protected:
  DeadlineTest() {
    timeouts_ = {.idle = 400ms, .head = 400ms, .body = 400ms, .write = 400ms};
    SetReaperTick(50ms);
  }
  // The tick does not belong to this fixture's objects, so it is set to 1000 ms again for the
  // tests that follow.
  ~DeadlineTest() override { SetReaperTick(1000ms); }
};

TEST_F(DeadlineTest, ConnectionsThatStallAreClosed) {
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, sent;
    // With false, the 16 MiB answer fills the socket buffers and the server's write stalls, which
    // brings the write deadline into play.
    bool reads;  // the client reads what comes back
  };
  const Case cases[] = {
      {"idle after a request", hello, true},
      {"in the middle of a head", "GET /hello HTTP/1.1\r\nHo", true},
      {"in the middle of a body", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true},
      {"not reading a large answer", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    // The connection must first be seen as open; otherwise the check for zero below could pass
    // before the gateway had counted it.
    ASSERT_TRUE(testkit::Eventually([&] { return gw_.state()->Read().Concurrency == 1; }));
    // The service lets go of the connection on its own.
    EXPECT_TRUE(testkit::Eventually([&] { return gw_.state()->Read().Concurrency == 0; }));
    if (c.reads) {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);  // closed, not timed out on our side
      EXPECT_EQ(got.find("HTTP/1.1 4"), std::string::npos) << got;  // no error answer to a stalled client
    }
    close(fd);
  }
}

TEST_F(DeadlineTest, WorkInProgressIsNotIdleness) {
  // Deferred work outlasts every deadline and still answers.
  Reply out = Exchange("GET /later?after=1000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.closed);
  EXPECT_NE(out.bytes.find("\r\n\r\nlate\n"), std::string::npos) << out.bytes;
  // A client sending its request slowly, each part within the deadline of
  // its step, is served.
  int fd = Connect();
  for (std::string part : {std::string("GET /hello HTTP/1.1\r\n"), std::string("Host: x\r\n"),
                           std::string("Connection: close\r\n\r\n")}) {
    // The first pause comes before any byte is sent. The other two fall inside the head and make
    // 300 ms together, still under its 400 ms deadline.
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  }
  char buf[512];
  // One read may return only part of the answer, so just the start of the status line is checked.
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
  close(fd);
}

// Lines of a repeated request header read as one value, in order.
TEST_F(WireTest, RepeatedHeaderLinesReadAsOne) {
  // The two lines spell the header name differently and must still be joined, with a comma and a
  // space, in the order sent.
  Reply out = Exchange(
      "GET /xff HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1\r\nx-forwarded-for: 203.0.113.7, 10.0.0.1\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_TRUE(out.bytes.ends_with("{\"code\":0,\"data\":\"127.0.0.1, 203.0.113.7, 10.0.0.1\"}\n")) << out.bytes;
}

// A request whose request line and headers take exactly n bytes.
std::string HeadOfSize(size_t n, const std::string& tail = "") {
  // The extra text goes in front of the padding and must bring its own line break. Together they
  // have to leave room within n, or the unsigned subtraction below wraps around.
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\n" + tail + "X-Pad: ";
  // The 4 stands for the two closing line breaks. With no extra text the start is 37 bytes, so n =
  // 8193 gives 8152 padding bytes: 37 + 8152 + 4 = 8193.
  return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST_F(WireTest, LimitsAndMalformedRequests) {
  const std::string kTooLarge = "{\"code\":413,\"reason\":\"request body too large\"}\n";
  const std::string kChunked = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are written in hexadecimal: kBody + 1 = 32769 becomes "8001".
  auto hex = [](uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    return std::string(buf);
  };
  struct Case {
    std::string name, request;
    std::string status;  // the answer starts with this line
    std::string body;    // the answer ends with this, when not empty
    std::string header;  // the answer has this header line, when not empty
    bool closes;
  };
  // The bodies over the limit are refused by their announced size, since the excess bytes are
  // never sent. In the case of two chunks, 16384 bytes arrive and a size of 16385 is announced,
  // 32769 in all and one more than allowed. The requests that should succeed ask for the close
  // themselves.
  const Case cases[] = {
      {"head of 8 KiB", HeadOfSize(8192, "Connection: close\r\n"), "HTTP/1.1 200 OK", "{\"code\":0,\"data\":\"world\"}\n", "", true},
      {"head of 8 KiB + 1", HeadOfSize(8193), "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n", "Connection: close", true},
      {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 ", "", "", true},
      {"body at the limit",
       "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
           std::string(kBody, 'b'),
       "HTTP/1.1 200 OK", "{\"code\":0,\"data\":" + std::to_string(kBody) + "}\n", "", true},
      {"declared body over the limit",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody + 1) + "\r\n\r\n",
       "HTTP/1.1 413 ", kTooLarge, "Content-Type: application/json", true},
      {"chunk over the limit", kChunked + hex(kBody + 1) + "\r\n", "HTTP/1.1 413 ", kTooLarge, "Connection: close", true},
      {"chunks adding up to over the limit",
       kChunked + hex(kBody / 2) + "\r\n" + std::string(kBody / 2, 'c') + "\r\n" + hex(kBody / 2 + 1) + "\r\n",
       "HTTP/1.1 413 ", kTooLarge, "", true},
      {"expect 100-continue",
       "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "{\"code\":0,\"data\":5}\n", "", true},
      {"malformed header", "GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request", "", "", true},
      {"bad escape", "GET /he%zzllo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply out = Exchange(c.request);
    EXPECT_EQ(out.bytes.rfind(c.status, 0), 0u) << out.bytes.substr(0, 200);
    if (!c.body.empty()) {
      // Including the blank line in the comparison means that the body is exactly this text, with
      // nothing before it.
      EXPECT_TRUE(out.bytes.ends_with("\r\n\r\n" + c.body)) << out.bytes.substr(0, 300);
    }
    if (!c.header.empty()) {
      EXPECT_NE(out.bytes.find("\r\n" + c.header + "\r\n"), std::string::npos) << out.bytes;
    }
    EXPECT_EQ(out.closed, c.closes);
  }
}

}  // namespace
}  // namespace tav::entry::http
