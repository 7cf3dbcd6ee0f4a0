/*
 * Checks the address and sequence-number rules on their own, then drives the API's handlers
 * through a real coordination server without an HTTP socket. The fixture starts the server, binds
 * an Api to it and routes fake requests through ServeHTTP, so a test sees the JSON text a client
 * would get. Tests also reach behind the API: they admit nodes, send pings and withdraw members
 * directly on the server, then read the result back through the listings. Expected answers are
 * mostly compared as exact text, so field order and omitted fields matter. Node fields are read
 * and written under the node's own lock, because the server's threads use them too.
 */
#include "zelt/api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <functional>
#include <thread>

#include "tav/entry/http/server.h"
#include "tav/entry/http/testing.h"
#include "tav/metrics/metrics.h"
#include "zelt/internal/utils/token.h"
#include "zelt/relay.h"
#include "testing/testing.h"
#include "zelt/server.h"
#include "zelt/version/version.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using tav::entry::http::Response;

using tav::entry::http::testing::FakeRequest;
using tav::entry::http::testing::FakeResponse;

// Parsing splits the texts in two: good entries go into the list, the others come back in bad in
// the order they were given, and one bad entry does not spoil the rest.
TEST(AddressListTest, AddressesAndNetworks) {
  std::vector<std::string> bad;
  AddressList list = AddressList::Parse(
      {"127.0.0.1", "10.0.0.0/8", "bogus", "2001:db8::/32", "::ffff:192.0.2.0/120", "10.0.0.1/33", "fe80::1%eth0"},
      &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"bogus", "10.0.0.1/33", "fe80::1%eth0"}));
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},       {"10.255.1.2", true},
      {"11.0.0.1", false},       {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"192.0.2.77", true},      {"::ffff:10.1.2.3", true},  {"192.0.3.1", false},
      {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Contains(c.address), c.in) << c.address;
  // An empty list matches nothing, so a configuration without trusted proxies or admin networks
  // opens nothing up.
  EXPECT_FALSE(AddressList().Contains("127.0.0.1"));
}

TEST(AccessTest, ForwardedAddressesAreBelievedOnlyFromTrustedProxies) {
  // The admin list is empty because ClientAddress depends on the trusted proxies alone.
  Access access(AddressList::Parse({"10.0.0.0/8", "127.0.0.1"}), AddressList());
  struct Case {
    const char* what;
    const char* remote;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  };
  const Case cases[] = {
      {"a direct client names anyone it likes", "203.0.113.5:999",
       {{"X-Forwarded-For", "198.51.100.9"}, {"X-Real-Ip", "198.51.100.9"}}, "203.0.113.5"},
      {"no headers", "10.1.1.1:999", {}, "10.1.1.1"},
      {"the proxy's entry", "10.1.1.1:999", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"what the client prepended proves nothing", "10.1.1.1:999",
       {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7"}}, "203.0.113.7"},
      {"a chain of trusted proxies", "127.0.0.1:999", {{"X-Forwarded-For", "203.0.113.7 , 10.2.2.2,10.3.3.3"}},
       "203.0.113.7"},
      {"all trusted: the first", "127.0.0.1:999", {{"X-Forwarded-For", "10.4.4.4, 10.2.2.2"}}, "10.4.4.4"},
      {"X-Real-Ip without X-Forwarded-For", "10.1.1.1:999", {{"X-Real-Ip", " 203.0.113.8 "}}, "203.0.113.8"},
      {"CDN headers are not believed", "10.1.1.1:999", {{"Cf-Connecting-Ip", "198.51.100.9"}}, "10.1.1.1"},
      {"an IPv4-mapped peer", "[::ffff:10.1.2.3]:999", {{"X-Forwarded-For", "::ffff:203.0.113.7"}},
       "203.0.113.7"},
      {"an IPv6 client", "10.1.1.1:999", {{"X-Forwarded-For", "2001:DB8::7"}}, "2001:db8::7"},
      {"a proxy that adds a line of its own", "10.1.1.1:999",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r;
    r.remote = c.remote;
    r.headers = c.headers;
    EXPECT_EQ(access.ClientAddress(r), c.want);
  }
}

TEST(AccessTest, OperatorsAreOnThisMachineOrInAnAdminNetwork) {
  // Loopback is a trusted proxy here, so that a request arriving from a proxy on the same machine
  // can be told apart from one made on it.
  Access access(AddressList::Parse({"127.0.0.1"}), AddressList::Parse({"192.0.2.0/24"}));
  struct Case {
    const char* what;
    const char* remote;
    const char* local;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1:5", "127.0.0.1:18080", {}, true},
      {"loopback elsewhere in 127/8", "127.3.4.5:5", "127.0.0.1:18080", {}, true},
      {"IPv6 loopback", "[::1]:5", "[::1]:18080", {}, true},
      {"the address the connection came in on", "198.51.100.4:5", "198.51.100.4:18080", {}, true},
      {"another machine", "198.51.100.5:5", "198.51.100.4:18080", {}, false},
      {"an admin network", "192.0.2.9:5", "198.51.100.4:18080", {}, true},
      {"a remote client through a local proxy", "127.0.0.1:5", "127.0.0.1:18080",
       {{"X-Forwarded-For", "203.0.113.7"}}, false},
      {"an admin through a local proxy", "127.0.0.1:5", "127.0.0.1:18080",
       {{"X-Forwarded-For", "192.0.2.9"}}, true},
      {"a remote client claiming loopback", "203.0.113.7:5", "198.51.100.4:18080",
       {{"X-Forwarded-For", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest r;
    r.remote = c.remote;
    r.local = c.local;
    r.headers = c.headers;
    EXPECT_EQ(access.IsOperator(r), c.want);
  }
}

// The whole text must be a number: "1.5" gives 0, not 1. The largest int64_t is kept, and one more
// gives 0 instead of being clamped or wrapping to a negative value.
TEST(ParseSequenceTest, DecimalOrZero) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},   {"17", 17}, {"+17", 17}, {"-3", -3}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0}, {"1.5", 0}, {"0x10", 0}, {" 1", 0}, {"-", 0}, {"+", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSequence(text), want) << text;
}

// A started server with the API on an HTTP service of its own.
class ApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and the test body is not run, but TearDown still is.
  void SetUp() override {
    config::Config cfg = config::New();
    cfg.Tunnel.InternalIP = "127.0.0.1";
    // Port 0 lets the system pick a free UDP port, so tests can run side by side; they ask
    // UdpPort() for the real one.
    cfg.Tunnel.Port = 0;
    cfg.SecretKey = "test secret";
    // The host of this URL is also what admits a relay: updates for /relay/endpoints are accepted
    // when the client's address is 198.51.100.9.
    cfg.RelayUrls = std::vector<std::string>{"http://198.51.100.9:7000"};
    cfg.Namespaces = {{"office", "10.8.0.1/24", ""}, {"lab", "10.9.0.1/24", ""}};
    server_ = std::make_shared<Server>(cfg);
    ASSERT_TRUE(server_->Start(tav::Cancellation::Background(), {.metrics = &metrics_}));
    ASSERT_NE(server_->UdpPort(), 0);
    ASSERT_TRUE(server_->Relays());
    http_ = std::make_unique<tav::entry::http::Server>(tav::Cancellation::Background());
    auto api = std::make_shared<Api>(*server_, server_->Relays(),
                                     Access(AddressList::Parse({"10.0.0.1"}), AddressList::Parse({"192.0.2.0/24"})),
                                     &metrics_);
    api->Register(*http_);
  }
  // The Api refers to the server by plain reference while http_ still exists until the fixture is
  // destroyed, so no request may be served after this.
  void TearDown() override {
    server_->Stop();
    server_.reset();
  }

  // Returns the body only. The tests tell success from refusal by the code inside the envelope.
  std::string Serve(FakeRequest r) {
    FakeResponse w;
    http_->ServeHTTP(w, r);
    return w.body;
  }
  // The default remote is loopback, which makes the caller an operator; tests of refusals must
  // pass another address.
  std::string Get(const std::string& path, const std::string& query = "", const std::string& remote = "127.0.0.1:1") {
    FakeRequest r;
    r.path = path;
    r.query = query;
    r.remote = remote;
    return Serve(r);
  }
  // The remote includes a port, as a real peer address does. Its host part decides relay admission
  // and whether an external address is kept.
  std::string Post(const std::string& path, const std::string& query, const std::string& json,
                   const std::string& remote = "127.0.0.1:1",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeRequest r;
    r.method = "POST";
    r.path = path;
    r.query = query;
    r.body = json;
    r.content_type = "application/json";
    r.remote = remote;
    r.headers = std::move(headers);
    return Serve(r);
  }
  // Derives the token from the id and the running server's secret, so it is good for that id only:
  // r2's token is refused for rid=r1.
  std::string Token(const std::string& id) { return internal::utils::BuildAccessToken(id, server_->SecretKey()); }

  tav::metrics::Registry metrics_;  // first: it outlives what its callbacks read
  std::shared_ptr<Server> server_;
  std::unique_ptr<tav::entry::http::Server> http_;
};

TEST_F(ApiTest, RegistrationIntoAFullNamespaceStoresNothing) {
  auto ns = server_->getNamespace("lab");
  for (int i = 1; i <= 254; ++i) {
    auto n = std::make_shared<Node>();
    n->ID = "n" + std::to_string(i);
    n->Hostname = "h";
    ASSERT_TRUE(ns->AddNode(n));
  }
  EXPECT_EQ(Post("/namespace/lab/register", "", R"({"id":"late","hostname":"h"})"),
            "{\"code\":4202,\"reason\":\"no free address in namespace lab\"}\n");
  // A refusal for lack of an address must leave no record behind; otherwise the id would be a
  // member without an address.
  EXPECT_EQ(ns->GetNode("late"), nullptr);
  EXPECT_EQ(ns->GetNodes().size(), 254u);
  // A member registering again still gets its address.
  EXPECT_EQ(Post("/namespace/lab/register", "", R"({"id":"n7","hostname":"h"})"),
            "{\"code\":0,\"data\":{\"id\":\"n7\",\"namespace\":\"\",\"network\":\"10.9.0.7/24\",\"hostname\":\"h\","
            "\"state\":0,\"active\":0}}\n");
}

// What a registration may ask for: an address of the namespace nobody else
// holds, fields of sensible size, and an external endpoint only on its own
// address.
TEST_F(ApiTest, RegistrationLimits) {
  // The network is asked for without a prefix and answered with the namespace's own /24. This node
  // must exist first: the "taken" case below asks for its 10.8.0.9.
  ASSERT_EQ(Post("/namespace/office/register", "", R"({"id":"holder","hostname":"h","network":"10.8.0.9"})"),
            "{\"code\":0,\"data\":{\"id\":\"holder\",\"namespace\":\"\",\"network\":\"10.8.0.9/24\","
            "\"hostname\":\"h\",\"state\":0,\"active\":0}}\n");
  const std::string invalid = "{\"code\":4006,\"reason\":\"invalid argument\"}\n";
  // One byte over the limit of 255; the longest accepted id is tried further down.
  const std::string longText(256, 'x');
  struct Case {
    const char* what;
    std::string body;
  };
  const Case refused[] = {
      {"outside the CIDR", R"({"id":"r1","hostname":"h","network":"10.9.0.5"})"},
      {"another prefix", R"({"id":"r1","hostname":"h","network":"10.8.0.5/16"})"},
      {"the network address", R"({"id":"r1","hostname":"h","network":"10.8.0.0/24"})"},
      {"the broadcast address", R"({"id":"r1","hostname":"h","network":"10.8.0.255"})"},
      {"taken", R"({"id":"r1","hostname":"h","network":"10.8.0.9/24"})"},
      {"not an address", R"({"id":"r1","hostname":"h","network":"anything at all"})"},
      {"IPv6", R"({"id":"r1","hostname":"h","network":"fd00::1"})"},
      {"a long id", R"({"id":")" + longText + R"(","hostname":"h"})"},
      {"a long hostname", R"({"id":"r1","hostname":")" + longText + R"("})"},
      {"a long internal address", R"({"id":"r1","hostname":"h","internal_addr":")" + longText + R"("})"},
      {"a long external address", R"({"id":"r1","hostname":"h","external_addr":")" + longText + R"("})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Post("/namespace/office/register", "", c.body), invalid);
  }
  auto ns = server_->getNamespace("office");
  // Nothing of the refused requests may be stored. The count also catches the case with the long
  // id, which a lookup of r1 would miss.
  EXPECT_EQ(ns->GetNode("r1"), nullptr);
  EXPECT_EQ(ns->GetNodes().size(), 1u);

  // Fields of exactly 255 bytes are taken; a member asking again for its own
  // address keeps it.
  const std::string id(255, 'i');
  // rfind with position 0 can match only at the very start, so this tests for a prefix; the rest
  // of the answer holds an assigned address that does not matter here.
  EXPECT_EQ(Post("/namespace/office/register", "", R"({"id":")" + id + R"(","hostname":"h"})").rfind("{\"code\":0,", 0), 0u);
  EXPECT_EQ(Post("/namespace/office/register", "", R"({"id":"holder","hostname":"h","network":"10.8.0.9"})")
                .rfind("{\"code\":0,", 0),
            0u);

  // An external endpoint is kept only when it is the registering client's
  // own address; events go nowhere else.
  struct Reflect {
    const char* external;
    const char* client;
    std::string kept;
  };
  // A foreign address does not fail the registration; it is dropped and the field stays empty.
  // Comparison ignores the port and treats a mapped address as its IPv4 form, yet the text is kept
  // as it was sent. A host name is not accepted as the client's address.
  const Reflect reflect[] = {
      {"127.0.0.1:4000", "127.0.0.1:1", "127.0.0.1:4000"},
      {"203.0.113.9:53", "127.0.0.1:1", ""},
      {"198.51.100.7:4000", "198.51.100.7:9", "198.51.100.7:4000"},
      {"[::ffff:198.51.100.7]:4000", "198.51.100.7:9", "[::ffff:198.51.100.7]:4000"},
      {"victim.example:53", "198.51.100.7:9", ""},
  };
  int n = 0;
  for (const auto& c : reflect) {
    SCOPED_TRACE(c.external);
    // A fresh id for each case, so that an address kept by an earlier case cannot show up in a
    // later one.
    const std::string nid = "e" + std::to_string(n++);
    ASSERT_EQ(Post("/namespace/office/register", "",
                   R"({"id":")" + nid + R"(","hostname":"h","external_addr":")" + c.external + R"("})", c.client)
                  .rfind("{\"code\":0,", 0),
              0u);
    auto node = ns->GetNode(nid);
    ASSERT_TRUE(node);
    std::lock_guard lock(node->locker);
    EXPECT_EQ(node->ExternalAddr, c.kept);
  }
}

TEST_F(ApiTest, RelayUpdatesHaveLimits) {
  const std::string invalid = "{\"code\":4006,\"reason\":\"invalid argument\"}\n";
  // The token is good and the requests come from the relay's configured address, so what gets
  // refused is the body.
  const std::string query = "rid=r1&access_token=" + Token("r1");
  std::string many = "[";
  // Builds 65 short endpoints with ports 7000 to 7064. Each is fine by itself and the body stays
  // far below kRelayBody, so it is the number of entries that is refused.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"198.51.100.9:" + std::to_string(7000 + i) + "\"";
  many += "]";
  const std::pair<const char*, std::string> cases[] = {
      {"65 endpoints", R"({"id":"r1","endpoints":)" + many + "}"},
      {"a long endpoint", R"({"id":"r1","endpoints":[")" + std::string(256, 'e') + R"("]})"},
      {"a long name", R"({"id":"r1","name":")" + std::string(256, 'n') + R"("})"},
      {"a long id", R"({"id":")" + std::string(256, 'r') + R"("})"},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Post("/relay/endpoints", query, body, "198.51.100.9:1"), invalid);
  }
  // A refused update must not create the relay either, not even with its other fields.
  EXPECT_TRUE(server_->Relays()->getRelayPeerInfos().empty());
}

TEST_F(ApiTest, ListingsAfterAdmission) {
  for (const char* body : {R"({"id":"a","hostname":"ha","internal_addr":"192.168.0.2"})",
                           R"({"id":"b","hostname":"hb"})", R"({"id":"c","hostname":"hc"})"}) {
    ASSERT_EQ(Post("/namespace/office/register", "", body).rfind("{\"code\":0,", 0), 0u) << body;
  }
  auto ns = server_->getNamespace("office");
  // The operator admits a and b; a and c ping, so only a is both admitted
  // and available.
  for (const char* id : {"a", "b"}) {
    auto n = ns->GetNode(id);
    std::lock_guard lock(n->locker);
    n->Active = 1;
  }
  // Writing Active directly does not move the namespace's revision. Routes are kept as text per
  // revision, so a change made behind the server's back has to be announced.
  ns->NoteChange();
  // The sender's address becomes the node's external address and the node becomes available. The
  // hardware address sent here is not shown: the routes are expected to give null for it.
  server_->processPingMessage("127.0.0.1:30001",
                              PingMessage{.ID = "a", .Namespace = "office", .HardwareAddr = OptionalBytes{{0, 0x11, 0x22, 0x33, 0x44, 0x55}}});
  server_->processPingMessage("127.0.0.1:30003", PingMessage{.ID = "c", .Namespace = "office"});

  const std::string routes = "{\"code\":0,\"data\":[{\"id\":\"a\",\"ip\":\"10.8.0.1\",\"address\":\"127.0.0.1:30001\","
                             "\"state\":1,\"hardwareAddr\":null}]}\n";
  // Reading the routes takes admission, not availability: b has not pinged, is missing from the
  // list and may still read it. An operator gets the same text without a token.
  EXPECT_EQ(Get("/namespace/office/routes", "sid=b&access_token=" + Token("b")), routes);
  EXPECT_EQ(Get("/cgi/namespace/routes/office"), routes);
  // c is a member with a good token, so it passes the earlier checks and fails only the last one,
  // admission.
  EXPECT_EQ(Get("/namespace/office/routes", "sid=c&access_token=" + Token("c")),
            "{\"code\":4004,\"reason\":\"node not activated\"}\n");

  // A list read before is not served once it has changed.
  server_->processPingMessage("127.0.0.1:30002", PingMessage{.ID = "b", .Namespace = "office"});
  // Now two nodes are listed, and their order is not fixed, so each entry is searched for
  // separately instead of comparing the whole text.
  for (const std::string& got : {Get("/namespace/office/routes", "sid=b&access_token=" + Token("b")),
                                 Get("/cgi/namespace/routes/office")}) {
    EXPECT_NE(got.find(R"({"id":"a","ip":"10.8.0.1","address":"127.0.0.1:30001","state":1,"hardwareAddr":null})"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(R"({"id":"b","ip":"10.8.0.2","address":"127.0.0.1:30002","state":1,"hardwareAddr":null})"),
              std::string::npos)
        << got;
  }
  // Written for curl as for anyone else.
  FakeRequest pretty;
  pretty.path = "/cgi/namespace/routes/office";
  // A curl User-Agent switches the answer to tab-indented JSON. The stored routes text is compact,
  // so it must not be sent as it stands.
  pretty.headers = {{"User-Agent", "curl/8.0"}};
  std::string indented = Serve(pretty);
  // Only the beginning is compared, up to the first id, since either node may come first.
  EXPECT_EQ(indented.rfind("{\n\t\"code\": 0,\n\t\"data\": [\n\t\t{\n\t\t\t\"id\": ", 0), 0u) << indented;

  // Every member, admitted or not, in no fixed order.
  std::string nodes = Get("/namespace/office/nodes", "sid=a&access_token=" + Token("a"));
  EXPECT_EQ(nodes, Get("/cgi/namespace/nodes/office"));
  // Unset fields are left out: only a registered an internal address, so b and c have no
  // internal_addr. c appears with state 1 and active 0, available but not admitted, which the
  // routes would hide.
  for (const char* want :
       {R"({"id":"a","namespace":"","network":"10.8.0.1/24","hostname":"ha","internal_addr":"192.168.0.2","external_addr":"127.0.0.1:30001","state":1,"active":1})",
        R"({"id":"b","namespace":"","network":"10.8.0.2/24","hostname":"hb","external_addr":"127.0.0.1:30002","state":1,"active":1})",
        R"({"id":"c","namespace":"","network":"10.8.0.3/24","hostname":"hc","external_addr":"127.0.0.1:30003","state":1,"active":0})"}) {
    EXPECT_NE(nodes.find(want), std::string::npos) << want << "\n" << nodes;
  }
}

TEST_F(ApiTest, RoutesFollowEveryChange) {
  // Routes are written once per change of the namespace: each step changes
  // what the list shows, and the next read must show it.
  for (const char* body : {R"({"id":"a","hostname":"ha"})", R"({"id":"b","hostname":"hb"})"}) {
    ASSERT_EQ(Post("/namespace/office/register", "", body).rfind("{\"code\":0,", 0), 0u) << body;
  }
  auto ns = server_->getNamespace("office");
  // The field is written before the revision moves. The other way round, a read in between could
  // store the old list under the new revision, and it would then be served as current.
  auto admit = [&](const char* id) {
    auto n = ns->GetNode(id);
    {
      std::lock_guard lock(n->locker);
      n->Active = 1;
    }
    ns->NoteChange();
  };
  auto ping = [&](const char* id, const char* from) {
    server_->processPingMessage(from, PingMessage{.ID = id, .Namespace = "office"});
  };
  admit("a");
  admit("b");
  ping("a", "127.0.0.1:30001");
  ping("b", "127.0.0.1:30002");
  const std::string query = "sid=b&access_token=" + Token("b");
  // "id@address" of every listed node, sorted.
  auto listed = [&] {
    std::string got = Get("/namespace/office/routes", query);
    std::vector<std::string> out;
    for (size_t at = 0; (at = got.find("{\"id\":\"", at)) != std::string::npos;) {
      at += 7;
      std::string id = got.substr(at, got.find('"', at) - at);
      size_t addr = got.find("\"address\":\"", at) + 11;
      out.push_back(id + "@" + got.substr(addr, got.find('"', addr) - addr));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using List = std::vector<std::string>;
  // Port 30011 is what a has from the second step on; only the first read still expects 30001.
  const List both = {"a@127.0.0.1:30011", "b@127.0.0.1:30002"}, onlyB = {"b@127.0.0.1:30002"};
  struct Step {
    std::string name;
    std::function<void()> change;
    List want;
  };
  // The steps build on each other and must stay in this order. Each expects a list different from
  // the one before it, so an outdated text fails at the very step whose change was missed.
  const Step steps[] = {
      {"first read", [] {}, {"a@127.0.0.1:30001", "b@127.0.0.1:30002"}},
      {"a new endpoint", [&] { ping("a", "127.0.0.1:30011"); }, both},
      {"made unavailable", [&] { server_->unavailableNamespaceNode(*ns, *ns->GetNode("a")); }, onlyB},
      {"back with a ping", [&] { ping("a", "127.0.0.1:30011"); }, both},
      {"timed out in a sweep",
       [&] {
         auto n = ns->GetNode("a");
         {
           std::lock_guard lock(n->locker);
           // An empty time makes the last ping look long past, so the sweep finds the node timed
           // out without the test having to wait.
           n->Ping = {};
         }
         server_->issueNamespaceState(*ns, nullptr);
       },
       onlyB},
      {"back again", [&] { ping("a", "127.0.0.1:30011"); }, both},
      {"admission withdrawn", [&] { server_->inactiveNamespaceNode(*ns, *ns->GetNode("a")); }, onlyB},
      {"admitted again, then pings",
       [&] {
         admit("a");
         ping("a", "127.0.0.1:30011");
       },
       both},
      {"deleted", [&] { ASSERT_TRUE(server_->deleteNamespaceNode(*ns, ns->GetNode("a"))); }, onlyB},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(listed(), step.want);
    EXPECT_EQ(listed(), step.want);  // and again, from what was written
  }
}

TEST_F(ApiTest, UnregisterDoesNotWaitForRoomInTheEventQueue) {
  for (const char* body : {R"({"id":"x","hostname":"hx"})", R"({"id":"y","hostname":"hy"})"}) {
    ASSERT_EQ(Post("/namespace/office/register", "", body).rfind("{\"code\":0,", 0), 0u) << body;
  }
  auto ns = server_->getNamespace("office");
  auto x = ns->GetNode("x"), y = ns->GetNode("y");
  // The event loop stops inside its next broadcast, which reads every
  // member under its lock, and a helper fills the queue behind it.
  std::unique_lock hold(x->locker);
  // One event is held by the stopped loop and kEventQueueSize more fit in the queue, so these
  // calls go beyond what there is room for. They need a thread of their own: waiting for room on
  // the test's thread would keep it from ever releasing the lock.
  std::thread filler([&] {
    for (size_t i = 0; i < kEventQueueSize + 2; ++i) server_->unavailableNamespaceNode(*ns, *y);
  });
  // The filler runs concurrently, so the depth is polled. The request below proves something only
  // once the queue is full.
  testkit::Eventually([&] { return server_->EventQueueDepth() >= kEventQueueSize; });
  ASSERT_EQ(server_->EventQueueDepth(), kEventQueueSize);

  // Accepts deferred work by returning true but only stores it, so the test can see that the
  // request thread came back first and then decide when the rest runs.
  struct DeferringResponse final : FakeResponse {
    Deferred deferred;
    bool Defer(Deferred& work) override {
      deferred = std::move(work);
      return true;
    }
  };
  DeferringResponse w;
  FakeRequest r;
  r.method = "POST";
  r.path = "/namespace/office/unregister/y";
  // Served on another thread, so that a handler which blocks shows up as a timeout after two
  // seconds instead of hanging the test.
  auto served = std::async(std::launch::async, [&] { http_->ServeHTTP(w, r); });
  const bool returned = served.wait_for(2s) == std::future_status::ready;
  hold.unlock();  // whatever happened, the server may go on
  filler.join();
  // The response is written by the other thread and must not be read before that thread is done.
  // Both threads are finished before the next ASSERT can leave the test, as destroying a
  // std::thread that was not joined ends the program.
  served.wait();
  ASSERT_TRUE(returned) << "the request thread waited for room in the queue";
  // No answer may be written yet, because the event is not queued at this point.
  EXPECT_EQ(w.body, "");
  ASSERT_TRUE(w.deferred);

  // Once there is room, the deferred part queues the event and answers.
  boost::asio::io_context io;
  // The coroutine works on w and on the function stored in it, so w has to stay alive until io has
  // run. run_for returns as soon as the work is finished; five seconds is only the upper bound.
  boost::asio::co_spawn(io, w.deferred(w), boost::asio::detached);
  io.run_for(5s);
  EXPECT_EQ(w.body, "{\"code\":0,\"data\":{\"id\":\"y\",\"namespace\":\"office\"}}\n");
  EXPECT_EQ(y->State.load(), kNodeUnavailable);
}

TEST_F(ApiTest, OperatorListingsAnswerOnlyOperators) {
  const std::string refused = "{\"code\":4004,\"reason\":\"no permission to access resources\"}\n";
  const char* paths[] = {"/cgi/namespace/list", "/cgi/namespace/nodes/office", "/cgi/namespace/routes/office",
                         "/metrics"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path, "", "203.0.113.5:1"), refused);
    // The paths give operators different answers, so it is enough that the answer is not the
    // refusal.
    EXPECT_NE(Get(path, "", "127.0.0.1:1"), refused);
    EXPECT_NE(Get(path, "", "192.0.2.200:1"), refused);
    // Through the trusted proxy, the forwarded client decides.
    FakeRequest r;
    r.path = path;
    r.remote = "10.0.0.1:1";
    r.headers = {{"X-Forwarded-For", "203.0.113.5"}};
    EXPECT_EQ(Serve(r), refused);
  }
  // The check comes before the lookup: an outsider learns nothing.
  EXPECT_EQ(Get("/cgi/namespace/nodes/none", "", "203.0.113.5:1"), refused);
  EXPECT_EQ(Get("/cgi/namespace/nodes/none"), "{\"code\":4104,\"reason\":\"namespace not found\"}\n");
  // The namespaces come out sorted by name: lab is first although office is configured first.
  EXPECT_EQ(Get("/cgi/namespace/list"), "{\"code\":0,\"data\":{\"lab\":{\"Name\":\"lab\"},\"office\":{\"Name\":\"office\"}}}\n");
}

TEST_F(ApiTest, RelaysAreAdmittedByTheirRealAddress) {
  const std::string query = "rid=r1&access_token=" + Token("r1");
  const std::string body = R"({"id":"r1","name":"one","endpoints":["a:1"]})";
  const std::string refused = "{\"code\":4104,\"reason\":\"relay peer not found\"}\n";
  // Claiming the relay's address in a header does not make a caller the relay...
  EXPECT_EQ(Post("/relay/endpoints", query, body, "203.0.113.5:1", {{"X-Forwarded-For", "198.51.100.9"}}), refused);
  EXPECT_EQ(Post("/relay/endpoints", query, body, "203.0.113.5:1", {{"X-Real-Ip", "198.51.100.9"}}), refused);
  // ...nor does a trusted proxy's entry for someone else.
  EXPECT_EQ(Post("/relay/endpoints", query, body, "10.0.0.1:1", {{"X-Forwarded-For", "198.51.100.9, 203.0.113.5"}}),
            refused);
  // The refused attempts carried a good token and a valid body, and still must not have recorded
  // the relay.
  EXPECT_EQ(server_->Relays()->findRelayPeer("r1"), nullptr);
  // The relay itself, and the relay through the trusted proxy.
  EXPECT_EQ(Post("/relay/endpoints", query, body, "198.51.100.9:1"), "{\"code\":0,\"data\":\"r1\"}\n");
  const std::string query2 = "rid=r2&access_token=" + Token("r2");
  // A second id from the same address is accepted: admission goes by address, while the token ties
  // the request to the id.
  EXPECT_EQ(Post("/relay/endpoints", query2, R"({"id":"r2"})", "10.0.0.1:1", {{"X-Forwarded-For", "198.51.100.9"}}),
            "{\"code\":0,\"data\":\"r2\"}\n");
  EXPECT_EQ(server_->Relays()->relaySequence(), 1);
  // The token is checked first, then the body.
  EXPECT_EQ(Post("/relay/endpoints", "rid=r1&access_token=" + Token("r2"), body, "198.51.100.9:1"),
            "{\"code\":4004,\"reason\":\"no permission to access resources\"}\n");
  // The token is good here, so the request reaches the parser, and the parser's message about the
  // cut-off body becomes the reason.
  EXPECT_EQ(Post("/relay/endpoints", query, "{", "198.51.100.9:1"),
            "{\"code\":4006,\"reason\":\"unexpected EOF\"}\n");
}

TEST_F(ApiTest, ServerInfoListsConfiguredRelays) {
  // The expected port is read from the running server, because the configured 0 is not what nodes
  // can ping.
  EXPECT_EQ(Get("/server-info"),
            "{\"code\":0,\"data\":{\"version\":\"" + std::string(version::Version) + "\",\"ip\":\"127.0.0.1\",\"port\":" +
                std::to_string(server_->UdpPort()) +
                ",\"secret_key\":\"test secret\",\"relay_urls\":[\"http://198.51.100.9:7000\"]}}\n");
}

TEST_F(ApiTest, ListingsCopyRecordsThatPingsChange) {
  // Pings rewrite a node's fields while listings write them out; the
  // listings must read copies taken under the locks (a race here is what
  // the thread sanitizer reports).
  auto ns = server_->getNamespace("office");
  for (const char* id : {"a", "b"}) {
    // The fields are set without the lock because no other thread can see the node before AddNode
    // publishes it.
    auto n = std::make_shared<Node>();
    n->ID = id;
    n->Hostname = "h";
    n->Active = 1;
    ASSERT_TRUE(ns->AddNode(n));
  }
  std::atomic<bool> stop{false};
  // Odd rounds ping for a and even ones for b, so each node's internal address moves by two from
  // one of its pings to the next. The loop ends at 2000 rounds or when the readers are done,
  // whichever comes first.
  std::thread pinger([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      // A new internal address each time: a change, but not one that is logged.
      server_->processPingMessage(i % 2 ? "127.0.0.1:20001" : "127.0.0.1:20002",
                                  PingMessage{.ID = i % 2 ? "a" : "b", .Namespace = "office",
                                              .InternalAddr = "192.168.0." + std::to_string(i % 200)});
    }
  });
  const std::string query = "sid=a&access_token=" + Token("a");
  for (int i = 0; i < 300; ++i) {
    std::string nodes = Get("/namespace/office/nodes", query);
    // Only the opening is checked, since the contents change between reads. It also requires a
    // list even before the first ping has arrived: an empty one is written as [], not as null.
    ASSERT_EQ(nodes.rfind("{\"code\":0,\"data\":[", 0), 0u) << nodes;
    std::string routes = Get("/namespace/office/routes", query);
    ASSERT_EQ(routes.rfind("{\"code\":0,\"data\":[", 0), 0u) << routes;
    Get("/cgi/namespace/nodes/office");
  }
  // The pinger uses the server, so it has to be finished before TearDown stops and releases it.
  stop.store(true);
  pinger.join();
}

}  // namespace
}  // namespace zelt
