#include "tav/entry/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/describe.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <thread>

#include "tav/entry/gateway.h"
#include "tav/runtime.h"
#include "tav/value.h"

namespace tav::entry::http {
namespace {

using namespace std::chrono_literals;

struct FakeRequest final : Request {
  std::string method = "GET", path = "/", query, body, remote = "203.0.113.9:5555";
  std::map<std::string, std::string> headers;
  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view RawQuery() const override { return query; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return std::string_view(v);
    }
    return std::nullopt;
  }
  std::string_view Target() const override { return path; }
  std::string_view Body() const override { return body; }
  std::optional<uint64_t> ContentLength() const override { return body.size(); }
  std::string_view RemoteAddr() const override { return remote; }
  std::string_view LocalAddr() const override { return "127.0.0.1:18080"; }
};

struct FakeResponse final : Response {
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string body;
  void SetHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0; });
    headers.emplace_back(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override { headers.emplace_back(name, value); }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view b) override {
    WriteHeader(200);
    body += b;
  }
  int Status() const override { return status; }
};

struct Item {
  std::string Name;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (Name, Count))
TAV_FIELD_TAGS(Item, {.field = "Name", .json = "name"}, {.field = "Count", .json = "count"})

class DispatchTest : public ::testing::Test {
 protected:
  FakeResponse Do(const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {},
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
  void SetUp() override {
    srv_.router().NotFound = NotFound;
    srv_.router().MethodNotAllowed = NotAllowed;
  }
  Server srv_{CancelContext::Background()};
};

TEST_F(DispatchTest, HandleNormalisesMethodAndPathAndReplaces) {
  srv_.Handle("", "", [](Context& c) { return c.Error(1, "root"); });
  srv_.Handle("GET", "x", [](Context& c) { return c.Error(2, "first"); });
  srv_.Handle("GET", "/x", [](Context& c) { return c.Error(3, "second"); });
  EXPECT_EQ(Do("POST", "/").body, "{\"code\":1,\"reason\":\"root\"}\n");
  EXPECT_EQ(Do("GET", "/x").body, "{\"code\":3,\"reason\":\"second\"}\n");
}

TEST_F(DispatchTest, Envelopes) {
  srv_.Handle("GET", "/err", [](Context& c) { return c.Error(4104, "namespace not found"); });
  srv_.Handle("GET", "/none", [](Context& c) { return c.Success(); });
  srv_.Handle("GET", "/empty", [](Context& c) { return c.Success(std::vector<Item>{}); });
  srv_.Handle("GET", "/text", [](Context& c) { return c.Success(std::string("<a&b>")); });
  srv_.Handle("GET", "/items", [](Context& c) { return c.Success(std::vector<Item>{{"a", 1}}); });
  struct Case {
    std::string path, ua, body;
  };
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
    std::map<std::string, std::string> h;
    if (!c.ua.empty()) h["User-Agent"] = c.ua;
    FakeResponse w = Do("GET", c.path, h);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path << " " << c.ua;
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.All("Vary"), std::vector<std::string>{"Origin"});
  }
}

TEST_F(DispatchTest, OptionsForAnyPath) {
  for (bool ask : {false, true}) {
    std::map<std::string, std::string> h;
    if (ask) h["Access-Control-Request-Headers"] = "X-Token";
    FakeResponse w = Do("OPTIONS", "/not/registered", h);
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.All("Vary"),
              (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(w.GetHeader("Access-Control-Allow-Headers"), ask ? std::optional<std::string>("X-Token") : std::nullopt);
  }
}

TEST_F(DispatchTest, Fallbacks) {
  srv_.Handle("GET", "/only-get", [](Context& c) { return c.Success(); });
  FakeResponse nf = Do("GET", "/nope", {{"User-Agent", "curl/8"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"code\":404,\"reason\":\"requested URL /nope was not found on this server\"}\n");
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
    got = c.Param("name") + "|" + c.Param("other") + "|" + c.Param("missing");
    return c.Success();
  });
  Do("GET", "/ns/office", {}, "name=q&other=o%20k");
  EXPECT_EQ(got, "office|o k|");
}

TEST(RealIpTest, Rules) {
  struct Case {
    std::map<std::string, std::string> headers;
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
    ASSERT_TRUE(gw_.Start(CancelContext::Background()));
    srv_.Handle("GET", "/hello", [](Context& c) { return c.Success(std::string("world")); });
    auto listener = gw_.Apply(kFeatures);
    asio::co_spawn(io_.At(0), srv_.Serve(listener), asio::detached);
  }
  void TearDown() override {
    srv_.Shutdown();
    gw_.Stop();
    io_.Stop();
  }
  // Sends raw bytes and reads until the peer closes or timeout.
  std::string Exchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw_.LocalAddr().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  IoPool io_{2};
  Gateway gw_{io_, "127.0.0.1:0"};
  Server srv_{CancelContext::Background()};
};

TEST_F(WireTest, KeepAliveAndHead) {
  std::string out = Exchange(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"code\":0,\"data\":\"world\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;
  size_t first = out.find("\"world\"");
  EXPECT_EQ(out.find("\"world\"", first + 1), std::string::npos) << "HEAD sent a body";
}

TEST_F(WireTest, MalformedRequestGets400) {
  std::string out = Exchange("GET /hello HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << out;
  out = Exchange("GET /he%zzllo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << out;
}

}  // namespace
}  // namespace tav::entry::http
