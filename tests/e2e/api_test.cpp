// The HTTP API as nodes, relays and operators use it, against the real
// binary over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include "tests/e2e/node.h"
#include "tests/e2e/process.h"
#include "tests/e2e/served.h"
#include "zelt/internal/utils/token.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using zelt::internal::utils::buildTimeToken;
using Clock = std::chrono::system_clock;

// Code 4004 also stands for "node not activated", so tests compare whole bodies to tell a refused
// caller from an inactive node.
const std::string kRefused = "{\"code\":4004,\"reason\":\"no permission to access resources\"}\n";

// The offset moves the moment the token is built for: -1h gives the token of the previous hour.
// The key has to come from the secret the server runs with, or the requests are refused.
std::string Token(const std::string& id, Clock::duration offset = {}) {
  return buildTimeToken(id, zelt::DeriveKey(kSecret), Clock::now() + offset);
}

// The parameter is "sid" for nodes and "rid" for relays. Values go into the query unescaped, so
// ids must be free of characters such as & or spaces.
std::string Auth(const char* param, const std::string& id, const std::string& token) {
  return std::string(param) + "=" + id + "&access_token=" + token;
}

// The reason is inserted without JSON escaping. The newline at the end belongs to the body, so
// comparisons are exact to the last byte.
std::string Envelope(int code, const std::string& reason) {
  return "{\"code\":" + std::to_string(code) + ",\"reason\":\"" + reason + "\"}\n";
}

TEST(ServerInfoTest, TellsNodesHowToJoin) {
  struct Case {
    std::string yaml;
    std::string relays;
  };
  // A missing list and an empty one must both come out as null, not as [].
  const Case cases[] = {
      {"", "null"},
      {"relayUrls: []\n", "null"},
      {"relayUrls:\n  - http://198.51.100.9:7000\n  - http://relay.example:8\n",
       "[\"http://198.51.100.9:7000\",\"http://relay.example:8\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The list comes from the configuration, so each case runs a server of its own.
    Served s(c.yaml);
    ASSERT_TRUE(s.started());
    std::string body = s.Get("/server-info");
    // A pattern is needed because the version differs between builds, while the rest is fixed. The
    // expected relay list is escaped before it is inserted: "[" becomes "\[" and "." becomes "\.",
    // so that they match literally.
    EXPECT_TRUE(std::regex_match(body, std::regex("\\{\"code\":0,\"data\":\\{\"version\":\"[0-9a-f]{7}\",\"ip\":\"127\\.0\\.0\\.1\","
                                                  "\"port\":" + std::to_string(s.udp()) +
                                                  ",\"secret_key\":\"e2e secret\",\"relay_urls\":" +
                                                  std::regex_replace(c.relays, std::regex(R"([.\[\]])"), R"(\$&)") +
                                                  "\\}\\}\n")))
        << body;
  }
}

class NodeApiTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, and nodes registered by one test are still there in the
  // next. New tests should use ids of their own and expect no particular address, as earlier
  // registrations have taken some.
  static void SetUpTestSuite() { served_ = new Served(""); }
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
  }
  // The check is made here, before each test, so that a server that did not start fails the tests
  // instead of leaving them to talk to nothing.
  void SetUp() override { ASSERT_TRUE(served_->started()); }
  Served& s() { return *served_; }

  static Served* served_;
};
Served* NodeApiTest::served_ = nullptr;

// The expected addresses assume a fresh server, so this test has to run before others in the suite
// register nodes.
TEST_F(NodeApiTest, RegistersFromJsonXmlAndForms) {
  struct Case {
    std::string what, type, body, want;
  };
  const Case cases[] = {
      {"json; active is ignored, the namespace echoed", "application/json",
       R"({"id":"j1","hostname":"hj","namespace":"elsewhere","internal_addr":"192.168.1.4","active":1})",
       R"({"code":0,"data":{"id":"j1","namespace":"elsewhere","network":"10.8.0.1/24","hostname":"hj","internal_addr":"192.168.1.4","state":0,"active":0}})"},
      {"form with a requested address", "application/x-www-form-urlencoded",
       "ID=f1&hostname=hf&Network=10.8.0.9/24&Active=1",
       R"({"code":0,"data":{"id":"f1","namespace":"","network":"10.8.0.9/24","hostname":"hf","state":0,"active":0}})"},
      {"xml; the lowest free address", "application/xml", "<Node><ID>x1</ID><Hostname>hx</Hostname></Node>",
       R"({"code":0,"data":{"id":"x1","namespace":"","network":"10.8.0.2/24","hostname":"hx","state":0,"active":0}})"},
      {"a taken address is refused", "application/json", R"({"id":"j2","hostname":"hj2","network":"10.8.0.9/24"})",
       Envelope(4006, "invalid argument")},
      {"again: the stored address, whatever was asked", "application/json",
       R"({"id":"j1","hostname":"other","network":"10.8.0.7/24"})",
       R"({"code":0,"data":{"id":"j1","namespace":"","network":"10.8.0.1/24","hostname":"other","state":0,"active":0}})"},
      {"no hostname", "application/json", R"({"id":"j3"})", Envelope(4006, "invalid argument")},
      {"no id", "application/x-www-form-urlencoded", "hostname=h", Envelope(4006, "invalid argument")},
      {"text", "text/plain", "id=j4", Envelope(4006, "unsupported formatter")},
      {"broken json", "application/json", R"({"id":)", Envelope(4006, "unexpected EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Envelope already ends in a newline and the raw literals do not, so it is added where it is
    // missing.
    std::string want = c.want.back() == '\n' ? c.want : c.want + "\n";
    EXPECT_EQ(s().Post("/namespace/office/register", c.body, c.type), want);
  }
  EXPECT_EQ(s().Post("/namespace/office/register"), Envelope(4006, "request body can't be empty"));
  EXPECT_EQ(s().Post("/namespace/none/register", R"({"id":"j5","hostname":"h"})"),
            Envelope(4104, "namespace not found"));

  // The second registration of j1 changed nothing stored.
  std::string nodes = s().Get("/cgi/namespace/nodes/office");
  // The second reply echoed "other" as hostname and an empty namespace, but the listing must still
  // show the values of the first registration.
  EXPECT_NE(nodes.find(R"({"id":"j1","namespace":"elsewhere","network":"10.8.0.1/24","hostname":"hj","internal_addr":"192.168.1.4","state":0,"active":0})"),
            std::string::npos)
      << nodes;
  // The first count names the original hostname, the second accepts any. Both being 1 proves that
  // registering again as "other" assigned nothing.
  EXPECT_EQ(s().Count("node hj@j1 assigned network address"), 1);
  EXPECT_EQ(s().Count("@j1 assigned network address"), 1);
}

TEST_F(NodeApiTest, ListingsRefuseInOrder) {
  // rfind with position 0 tests for a prefix. The rest of the reply holds an address that depends
  // on the tests before this one.
  ASSERT_EQ(s().Post("/namespace/office/register", R"({"id":"idle","hostname":"h"})").rfind("{\"code\":0,", 0), 0u);
  for (const char* what : {"nodes", "routes"}) {
    SCOPED_TRACE(what);
    const std::string list = std::string("/") + what + "?";
    struct Case {
      std::string target, want;
    };
    // The rows pin the order of the checks: namespace, token, node, activation. A bad token in an
    // unknown namespace reports the namespace, and a valid token for the unknown "ghost" gets as
    // far as the node lookup. An empty sid with a matching token also passes the token check and
    // fails only at the node.
    const Case cases[] = {
        {"/namespace/none" + list + Auth("sid", "idle", Token("idle")), Envelope(4104, "namespace not found")},
        {"/namespace/none" + list + Auth("sid", "idle", "bad"), Envelope(4104, "namespace not found")},
        {"/namespace/office" + list + Auth("sid", "idle", "bad"), kRefused},
        {"/namespace/office" + list + Auth("sid", "idle", Token("someone else")), kRefused},
        {"/namespace/office" + list + "sid=idle", kRefused},
        {"/namespace/office" + list + Auth("sid", "ghost", Token("ghost")), Envelope(4104, "node not found")},
        {"/namespace/office" + list + Auth("sid", "idle", Token("idle")), Envelope(4004, "node not activated")},
        {"/namespace/office" + list + Auth("sid", "", Token("")), Envelope(4104, "node not found")},
    };
    for (const auto& c : cases) EXPECT_EQ(s().Get(c.target), c.want) << c.target;
  }
}

// The previous hour's token is good in the first ten minutes of an hour,
// the next hour's in the last nine; others never.
TEST_F(NodeApiTest, TokensOfNeighbouringHours) {
  ASSERT_EQ(s().Post("/namespace/office/register", R"({"id":"tk","hostname":"h"})").rfind("{\"code\":0,", 0), 0u);
  // The node is registered but not activated, so this error shows that the token was accepted: a
  // bad token would have been refused before activation was looked at.
  const std::string accepted = Envelope(4004, "node not activated");
  auto minute = [] {
    std::time_t t = Clock::to_time_t(Clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_min;
  };
  struct Case {
    const char* what;
    Clock::duration offset;
    bool (*accepted)(int minute);
  };
  // The limits are strict: the previous hour's token works in minutes 0 to 9 and the next hour's
  // in minutes 51 to 59. From 10 to 50 only the current one does.
  const Case cases[] = {
      {"current", 0h, [](int) { return true; }},
      {"previous", -1h, [](int m) { return m < 10; }},
      {"next", 1h, [](int m) { return m > 50; }},
      {"two hours ago", -2h, [](int) { return false; }},
      {"in two hours", 2h, [](int) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A minute that turns during the request cannot say which rule held: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      int before = minute();
      std::string got = s().Get("/namespace/office/nodes?" + Auth("sid", "tk", Token("tk", c.offset)));
      // The minute is read on both sides of the request, and the answer is judged only when the
      // two agree.
      if (minute() != before) continue;
      EXPECT_EQ(got, c.accepted(before) ? accepted : kRefused) << "minute " << before;
      break;
    }
  }
  // The token is compared with regard to case, so the same digits in capitals are refused even
  // within the right hour.
  std::string upper = Token("tk");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s().Get("/namespace/office/nodes?" + Auth("sid", "tk", upper)), kRefused);
}

TEST_F(NodeApiTest, UnregisterMarksTheNodeUnavailable) {
  ASSERT_EQ(s().Post("/namespace/office/register", R"({"id":"u1","hostname":"hu"})").rfind("{\"code\":0,", 0), 0u);
  // A ping makes it available.
  ASSERT_NE(SendPing(s().udp(), zelt::DeriveKey(kSecret), "u1", "office"), "");
  // The ping travels over UDP and has no HTTP reply to wait for. The log line shows that it has
  // been handled, and only then does the listing have to show state 1.
  ASSERT_NE(s().process().WaitLine("node hu@u1 available", 5s), "");
  // [^}]* cannot leave the node's own object, so the state of another node in the list does not
  // satisfy the pattern.
  const std::regex available(R"(\{"id":"u1",[^}]*"state":1,)");
  EXPECT_TRUE(std::regex_search(s().Get("/cgi/namespace/nodes/office"), available));

  // Unregistering does not delete: the node stays in the listing and its state goes back to 0. The
  // namespace in the reply is the one from the path, although u1 registered without one.
  EXPECT_EQ(s().Post("/namespace/office/unregister/u1"), "{\"code\":0,\"data\":{\"id\":\"u1\",\"namespace\":\"office\"}}\n");
  const std::regex unavailable(R"(\{"id":"u1",[^}]*"state":0,)");
  EXPECT_TRUE(std::regex_search(s().Get("/cgi/namespace/nodes/office"), unavailable));
  // An unknown node has code 4202 here, while the listings above answer 4104 for it.
  EXPECT_EQ(s().Post("/namespace/office/unregister/ghost"), Envelope(4202, "node ghost not found"));
  EXPECT_EQ(s().Post("/namespace/none/unregister/u1"), Envelope(4104, "namespace not found"));
}

TEST_F(NodeApiTest, OperatorListingsBeforeAdmission) {
  ASSERT_EQ(s().Post("/namespace/office/register", R"({"id":"o1","hostname":"ho"})").rfind("{\"code\":0,", 0), 0u);
  EXPECT_EQ(s().Get("/cgi/namespace/list"), "{\"code\":0,\"data\":{\"office\":{\"Name\":\"office\"}}}\n");
  std::string nodes = s().Get("/cgi/namespace/nodes/office");
  // The match stops before the address, which depends on how many nodes earlier tests registered.
  EXPECT_NE(nodes.find(R"("id":"o1","namespace":"","network":)"), std::string::npos) << nodes;
  // Nobody is admitted: no routes.
  EXPECT_EQ(s().Get("/cgi/namespace/routes/office"), "{\"code\":0,\"data\":[]}\n");
  // An unknown namespace is an error, unlike a known one without routes, which gives an empty
  // list.
  EXPECT_EQ(s().Get("/cgi/namespace/routes/none"), Envelope(4104, "namespace not found"));
  // Pretty-printed for curl.
  EXPECT_EQ(s().Get("/cgi/namespace/list", "User-Agent: curl/8.0\r\n"),
            "{\n\t\"code\": 0,\n\t\"data\": {\n\t\t\"office\": {\n\t\t\t\"Name\": \"office\"\n\t\t}\n\t}\n}\n");
}

// Anyone can send junk to the UDP port: a flood of it leaves pings served
// and the log short.
TEST_F(NodeApiTest, AJunkFloodLeavesPingsServedAndTheLogShort) {
  // The log is shared by the suite, so the test compares the growth of the count, not the count
  // itself.
  const int before = s().Count("udp serve unpack message");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s().udp()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The data contains a zero byte, so its length comes from sizeof and not from strlen.
  // Subtracting one leaves out the terminator, and 5 bytes are sent.
  const char junk[] = "\xfb\x01\x00\x01x";
  // Results of sendto are ignored: it does not matter if some of the junk is lost, as long as
  // plenty arrives.
  for (int i = 0; i < 20000; ++i) sendto(fd, junk, sizeof junk - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  ASSERT_EQ(s().Post("/namespace/office/register", R"({"id":"j1","hostname":"hj"})").rfind("{\"code\":0,", 0), 0u);
  // Pings are lost only while the socket's buffer is full of junk.
  std::string line;
  // A lost ping is not sent again by itself, so up to 50 are tried with 200 ms for each, about 10
  // seconds in all.
  for (int i = 0; i < 50 && line.empty(); ++i) {
    ASSERT_NE(SendPing(s().udp(), zelt::DeriveKey(kSecret), "j1", "office"), "");
    line = s().process().WaitLine("node hj@j1 available", 200ms);
  }
  EXPECT_NE(line, "");
  // At most 10 new lines for 20000 bad packets: logging each packet would fail here.
  EXPECT_LE(s().Count("udp serve unpack message") - before, 10);
}

TEST(OperatorAccessTest, RemoteCallersThroughAProxyAreRefused) {
  Served s("trustedProxies: [\"127.0.0.1\"]\nadminNetworks: [\"192.0.2.0/24\"]\n");
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.Get("/cgi/namespace/list", "X-Forwarded-For: 203.0.113.5\r\n"), kRefused);
  EXPECT_EQ(s.Get("/cgi/namespace/nodes/office", "X-Forwarded-For: 203.0.113.5\r\n"), kRefused);
  EXPECT_EQ(s.Get("/cgi/namespace/list", "X-Forwarded-For: 192.0.2.7\r\n"),
            "{\"code\":0,\"data\":{\"office\":{\"Name\":\"office\"}}}\n");
  // Without the header the caller is the loopback address itself, which is allowed although
  // adminNetworks does not list it.
  EXPECT_EQ(s.Get("/cgi/namespace/routes/office"), "{\"code\":0,\"data\":[]}\n");
}

// The registry as relays and their followers use it.
class RelayApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new Served("relayUrls:\n  - http://127.0.0.1:7000\n  - http://198.51.100.9:7000\n");
  }
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(served_->started()); }
  Served& s() { return *served_; }

  // The token always fits the id in the query; the body carries an id of its own, which callers
  // keep equal to it.
  std::string Publish(const std::string& id, const std::string& body, const std::string& headers = "") {
    return s().Post("/relay/endpoints?" + Auth("rid", id, Token(id)), body, "application/json", headers);
  }
  std::string Read(const std::string& seq) {
    // A seq equal to the current sequence makes the server hold the request; one that differs is
    // answered at once. The reader need not be a registered relay, a valid token is enough.
    return s().Get("/relay/endpoints?" + Auth("rid", "reader", Token("reader")) + (seq.empty() ? "" : "&seq=" + seq));
  }
  // The sequence of a reply.
  static int64_t SequenceOf(const std::string& reply) {
    std::smatch m;
    // A reply without a sequence, such as a refusal, gives -1. Since sequences start at 0,
    // comparisons with an expected value then fail.
    if (!std::regex_search(reply, m, std::regex("\"sequence\":(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
  // The sequence is never -1, so this reads the current state without waiting.
  int64_t Current() { return SequenceOf(Read("-1")); }

  static Served* served_;
};
Served* RelayApiTest::served_ = nullptr;

TEST_F(RelayApiTest, AdmitsByTheConnectionsAddressAndCountsChanges) {
  // Nobody yet: sequence 0, an empty list (a stale sequence answers at once).
  EXPECT_EQ(Read("-1"), "{\"code\":0,\"data\":{\"sequence\":0,\"data\":[]}}\n");
  EXPECT_EQ(Publish("r2", R"({"id":"r2","name":"two","endpoints":["b:2","a:1"]})"), "{\"code\":0,\"data\":\"r2\"}\n");
  // The header names the other relay; the connection decides.
  EXPECT_EQ(Publish("r10", R"({"id":"r10"})", "X-Forwarded-For: 198.51.100.9\r\n"), "{\"code\":0,\"data\":\"r10\"}\n");
  // r2 arrived with endpoints and raised the sequence to 1; r10 arrived without and did not. The
  // list is ordered by id as text, so "r10" comes before "r2". An id that never sent endpoints
  // shows null, not [].
  EXPECT_EQ(Read("0"),
            "{\"code\":0,\"data\":{\"sequence\":1,\"data\":["
            "{\"id\":\"r10\",\"name\":\"\",\"url\":\"http://127.0.0.1:7000\",\"endpoints\":null},"
            "{\"id\":\"r2\",\"name\":\"two\",\"url\":\"http://127.0.0.1:7000\",\"endpoints\":[\"b:2\",\"a:1\"]}]}}\n");

  struct Step {
    const char* what;
    std::string body;
    int64_t grows;
  };
  // The rows start from name "two" and [b:2, a:1]. Order does not matter, but a repeated entry
  // does: [a:1, b:2, b:2] counts as new. A request that changes both name and list adds 1, not 2.
  // An empty name means no change, whereas an empty list really clears the endpoints.
  const Step steps[] = {
      {"same name, same endpoints in another order", R"({"id":"r2","name":"two","endpoints":["a:1","b:2"]})", 0},
      {"a new list", R"({"id":"r2","endpoints":["a:1","b:2","b:2"]})", 1},
      {"new name and new list count once", R"({"id":"r2","name":"deux","endpoints":["c:3"]})", 1},
      {"an empty name keeps the name", R"({"id":"r2","name":"","endpoints":["c:3"]})", 0},
      {"an empty list replaces", R"({"id":"r2","endpoints":[]})", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The sequence is read again before each step, so a row checks its own growth and not a
    // running total.
    int64_t before = Current();
    EXPECT_EQ(Publish("r2", step.body), "{\"code\":0,\"data\":\"r2\"}\n");
    EXPECT_EQ(Current(), before + step.grows);
  }
  std::string now = Read("-1");
  EXPECT_NE(now.find(R"({"id":"r2","name":"deux","url":"http://127.0.0.1:7000","endpoints":[]})"), std::string::npos)
      << now;
  // Four updates are logged: the first publication and the three steps that grow the sequence by
  // 1. Steps that change nothing must not log.
  EXPECT_EQ(s().Count("relay peer r2 updated"), 4);
  // The log keeps the order in which the relay sent its endpoints, here b:2 before a:1.
  EXPECT_EQ(s().Count("relay peer r2 updated [b:2 a:1]"), 1);
  EXPECT_EQ(s().Count("relay peer r2 updated []"), 1);
}

TEST_F(RelayApiTest, RefusesBadTokensAndBodies) {
  // A token that is valid for r4 must not work for r3: the token is tied to the id in the query.
  EXPECT_EQ(s().Post("/relay/endpoints?" + Auth("rid", "r3", Token("r4")), R"({"id":"r3"})"), kRefused);
  EXPECT_EQ(s().Get("/relay/endpoints?" + Auth("rid", "r3", "00000000000000000000000000000000")), kRefused);
  // With a good token the request gets past the token check, and the missing body is what is
  // reported.
  EXPECT_EQ(s().Post("/relay/endpoints?" + Auth("rid", "r3", Token("r3"))), Envelope(4006, "request body can't be empty"));
}

TEST_F(RelayApiTest, ALongPollIsReleasedByAChange) {
  // Registering r5 first makes the later publication a change of its endpoints only.
  ASSERT_EQ(Publish("r5", R"({"id":"r5"})"), "{\"code\":0,\"data\":\"r5\"}\n");
  const int64_t seq = Current();
  auto started = std::chrono::steady_clock::now();
  // The read blocks, so it runs on its own thread. If an assertion ends the test early, the
  // future's destructor still waits for that thread.
  auto reply = std::async(std::launch::async, [&] { return Read(std::to_string(seq)); });
  // Give the reader time to start waiting; a change before that answers it
  // at once, which is right too.
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(Publish("r5", R"({"id":"r5","endpoints":["e:1"]})"), "{\"code\":0,\"data\":\"r5\"}\n");
  // 25 seconds is longer than an unanswered poll takes, so a reader that the change failed to wake
  // still returns, and the limit on waited reports it.
  ASSERT_EQ(reply.wait_for(25s), std::future_status::ready);
  auto waited = std::chrono::steady_clock::now() - started;
  std::string got = reply.get();
  // Exactly one step further: the reply already carries the change that released it.
  EXPECT_EQ(SequenceOf(got), seq + 1) << got;
  EXPECT_NE(got.find(R"("endpoints":["e:1"])"), std::string::npos) << got;
  // Far short of the 19 seconds an unchanged registry takes.
  EXPECT_LT(waited, 10s);
}

TEST_F(RelayApiTest, AnUnchangedRegistryAnswersAfterTwentyChecks) {
  const int64_t seq = Current();
  auto started = std::chrono::steady_clock::now();
  // Asking with the current sequence makes the server wait, as nobody publishes meanwhile. The
  // reply then repeats the same sequence and is not an error.
  std::string got = Read(std::to_string(seq));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(SequenceOf(got), seq) << got;
  // Checks at 0, 1, ... 19 seconds.
  EXPECT_GT(waited, 17s);
  // Twenty checks one second apart leave 19 pauses, about 19 seconds. The limits of 17 and 30
  // leave room for timing and a slow machine.
  EXPECT_LT(waited, 30s);
}

TEST(RelayAdmissionTest, ForwardedAddressesCountOnlyFromTrustedProxies) {
  const std::string relays = "relayUrls:\n  - http://198.51.100.9:7000\n";
  const std::string body = R"({"id":"r1","endpoints":["x:1"]})";
  const std::string target = "/relay/endpoints?" + Auth("rid", "r1", Token("r1"));
  {
    Served s(relays);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.Post(target, body), Envelope(4104, "relay peer not found"));
    EXPECT_EQ(s.Post(target, body, "application/json", "X-Forwarded-For: 198.51.100.9\r\n"),
              Envelope(4104, "relay peer not found"));
    EXPECT_EQ(s.Count("WARN relay not match any peer, rid: r1, ip: 127.0.0.1"), 2);
  }
  {
    // Now loopback is a trusted proxy, and the same header can admit the relay.
    Served s(relays + "trustedProxies:\n  - 127.0.0.0/8\n");
    ASSERT_TRUE(s.started());
    // A trusted proxy without the header is judged by its own address, which is no relay's.
    EXPECT_EQ(s.Post(target, body), Envelope(4104, "relay peer not found"));
    EXPECT_EQ(s.Post(target, body, "application/json", "X-Forwarded-For: 198.51.100.9, 203.0.113.5\r\n"),
              Envelope(4104, "relay peer not found"));
    EXPECT_EQ(s.Post(target, body, "application/json", "X-Forwarded-For: 198.51.100.9\r\n"),
              "{\"code\":0,\"data\":\"r1\"}\n");
    // Admitted: from now on from anywhere.
    EXPECT_EQ(s.Post(target, R"({"id":"r1","endpoints":["x:2"]})"), "{\"code\":0,\"data\":\"r1\"}\n");
  }
}

TEST(RelayAdmissionTest, HostNamesAreResolvedPerAdmission) {
  // Both names resolve from the hosts file, or fail, without asking DNS.
  Served s("relayUrls:\n  - http://a..b:7000\n  - http://localhost:7000\n");
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.Post("/relay/endpoints?" + Auth("rid", "r1", Token("r1")), R"({"id":"r1"})"),
            "{\"code\":0,\"data\":\"r1\"}\n");
  EXPECT_EQ(s.Post("/relay/endpoints?" + Auth("rid", "r2", Token("r2")), R"({"id":"r2"})"),
            "{\"code\":0,\"data\":\"r2\"}\n");
  // The unresolvable name is reported on its own line, once per admission.
  EXPECT_EQ(s.Count("lookup a..b: "), 2);
}

TEST(RelayShutdownTest, AWaitingReaderDoesNotHoldUpTheStop) {
  // Declared before the future, so it is destroyed after it, and the reader's thread does not
  // outlive the object it uses.
  auto served = std::make_unique<Served>("");
  ASSERT_TRUE(served->started());
  auto reply = std::async(std::launch::async, [&] {
    // The registry is empty and at sequence 0, so seq=0 is current and the request is held. Left
    // alone it would last about 19 seconds.
    return served->Get("/relay/endpoints?" + Auth("rid", "reader", Token("reader")) + "&seq=0");
  });
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
  served->process().Signal(SIGTERM);
  // The server must leave with status 0 within 5 seconds, well before the held request would have
  // ended by itself.
  EXPECT_EQ(served->process().Wait(5s), 0);
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  // What the reader received is not compared, since the shutdown may cut it short; get only
  // collects the result and passes on an exception if there was one.
  reply.get();
}

}  // namespace
}  // namespace e2e
