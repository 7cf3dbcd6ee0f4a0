// The HTTP service of the real binary over loopback: keep-alive, HEAD,
// OPTIONS, redirects, the fallbacks, limits and the state answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cctype>
#include <optional>
#include <regex>
#include <thread>

#include "tav/util/sys.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// One answer as read off the wire; header names in lower case.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives the first header of that name, which must be passed in lower case because Read stores
  // names that way. An absent header gives nullopt, which keeps it apart from one with an empty
  // value.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  // Keeps repeated headers apart and in the order received, as the check of the three Vary lines
  // needs.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// A client connection that keeps its connection across requests and reads
// answers one at a time, framed by their Content-Length. Reads wait at most
// 10 seconds.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use the fatal ASSERT macros, so the outcome is kept for the test to
    // check through connected().
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // When the time runs out recv returns -1, which Fill reports as false, so a silent server
    // fails a test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Tests drop a connection by destroying its Client, either at the end of a scope or by clearing
  // the vector that owns it.
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    // True only if the kernel took all the bytes in one call. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; without it SIGPIPE could end the whole test program.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads one answer; the answer to a HEAD request has no body.
  std::optional<Answer> Read(bool head = false) {
    size_t end;
    // A previous read may have left a whole head in the buffer, so the socket is read only when
    // the blank line is not there yet.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer a;
    // The head is cut before its blank line, so the last header has no line end of its own; the
    // loop below allows for that.
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: the code starts at 9 and is three digits long. A shorter
    // line holds no complete code.
    if (status_line.size() < 12) return std::nullopt;
    a.status = std::stoi(status_line.substr(9, 3));
    // Throughout the loop, at is the position of the line end before the next header. It is npos
    // from the start when the answer has no headers.
    size_t at = line_end;
    while (at != std::string::npos && at < head_text.size()) {
      size_t next = head_text.find("\r\n", at + 2);
      // After "HTTP/1.1 200 OK" at is 15. "Vary: Origin" then starts at 17 and, if another header
      // follows, next is 29, giving a length of 29 - 15 - 2 = 12. For the last header next is npos
      // and the rest of the text is taken.
      std::string line = head_text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The lambda takes unsigned char because tolower is undefined for negative values other
        // than EOF, which a plain char may hold.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        a.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
      }
      at = next;
    }
    size_t length = 0;
    if (auto cl = a.Header("content-length")) length = std::stoul(*cl);
    // These answers end with their head whatever Content-Length says. An answer to HEAD names the
    // length of a body that is not sent, and waiting for it would run into the read timeout.
    if (head || a.status == 204 || a.status == 304 || a.status / 100 == 1) length = 0;
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    // Removes this answer's body and no more. Bytes after it belong to the next answer when two
    // requests were sent in one write.
    buf_.erase(0, length);
    return a;
  }
  std::optional<Answer> Ask(const std::string& request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }
  // True when the server has closed the connection with nothing more to
  // read (waits at most 10 seconds).
  bool ClosedByServer() {
    // Bytes left over from an earlier read count as something more to read, even if the socket
    // itself is closed.
    if (!buf_.empty()) return false;
    char c;
    // Only an orderly close gives 0. A further byte gives 1, and a timeout or a reset gives -1, so
    // all of these count as not closed.
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // Appends whatever one recv delivers, at most 4096 bytes, so callers loop until they have
  // enough. A close, a timeout and an error all give false.
  bool Fill() {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet given out as part of an answer; they carry over from one Read to
  // the next.
  std::string buf_;
};

// Each header passed in must end with its own line end, since the text is inserted as it is. A
// POST is given a Content-Length of 0, so tests that declare a body write their request by hand.
std::string Request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: 127.0.0.1\r\n" + headers +
         (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
}

// Starts a new server for each test, so connection counters begin at zero and no test sees
// another's traffic. Stopping it is part of every test: SIGTERM must lead to exit status 0.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort(SOCK_STREAM);
    std::string config = "tunnel:\n  internalIP: \"127.0.0.1\"\n  port: " + std::to_string(FreePort(SOCK_DGRAM)) + "\n";
    server_ = std::make_unique<Process>(
        Binary(), std::vector<std::string>{"-config", TempFile(config)},
        std::map<std::string, std::string>{
            {"QEN_DISABLE_LOG_COLOR", "true"}, {"QEN_ADDRESS", "127.0.0.1"}, {"QEN_PORT", std::to_string(port_)}});
    // Waits until the server is up, as a client connecting earlier could be refused. A fatal
    // failure here keeps the test body from running.
    ASSERT_NE(server_->WaitLine("server started"), "");
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
  }

  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(HttpTest, OneKeepAliveConnectionServesEverything) {
  // The client never receives this text, because the answer to HEAD has no body. It serves to work
  // out the Content-Length that must still be announced.
  const std::string kNotAllowed = "{\"code\":405,\"reason\":\"HEAD URL /-/healthy was not allow on this server\"}\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // expected values
    std::vector<std::string> absent;                            // headers that must not be there
    bool head = false;
  };
  const Case cases[] = {
      {"healthy", Request("POST", "/-/healthy"), 200, "{\"code\":0,\"data\":\"Healthy\"}\n",
       {{"content-type", "application/json"},
        {"access-control-allow-origin", "*"},
        {"access-control-allow-credentials", "true"},
        {"vary", "Origin"},
        {"content-length", "28"}},
       {"connection"}},
      {"healthy for curl", Request("POST", "/-/healthy", "User-Agent: curl/8.0\r\n"), 200,
       "{\n\t\"code\": 0,\n\t\"data\": \"Healthy\"\n}\n", {}, {}},
      {"HEAD keeps the length, sends no body", Request("HEAD", "/-/healthy"), 405, "",
       {{"content-length", std::to_string(kNotAllowed.size())}, {"allow", "OPTIONS, POST"}}, {}, true},
      {"pre-flight asking for headers",
       Request("OPTIONS", "/-/healthy", "Origin: http://a.example\r\nAccess-Control-Request-Headers: X-Token\r\n"), 204,
       "",
       {{"access-control-allow-origin", "*"},
        {"access-control-allow-credentials", "true"},
        {"access-control-allow-methods", "GET,HEAD,PUT,PATCH,POST,DELETE"},
        {"access-control-allow-headers", "X-Token"}},
       {"content-length", "allow"}},
      {"pre-flight of any path", Request("OPTIONS", "/not/registered"), 204, "", {},
       {"access-control-allow-headers", "content-length"}},
      {"trailing slash", Request("POST", "/-/healthy/"), 308, "", {{"location", "/-/healthy"}}, {}},
      {"case-corrected path", Request("POST", "/-/HEALTHY?x=1"), 308, "", {{"location", "/-/healthy?x=1"}}, {}},
      {"wrong method", Request("GET", "/-/healthy"), 405,
       "{\"code\":405,\"reason\":\"GET URL /-/healthy was not allow on this server\"}\n", {{"allow", "OPTIONS, POST"}},
       {"content-type"}},
      {"unknown path", Request("GET", "/nope%3C"), 404,
       "{\"code\":404,\"reason\":\"requested URL /nope\\u003c was not found on this server\"}\n", {}, {}},
      {"profiler off without debug", Request("GET", "/debug/pprof/"), 404,
       "{\"code\":404,\"reason\":\"requested URL /debug/pprof/ was not found on this server\"}\n", {}, {}},
  };
  Client client(port_);
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = client.Ask(c.request, c.head);
    // Without an answer the connection can no longer be relied on for the remaining cases, so the
    // test stops here.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(a->Header(name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(a->Header(name).has_value()) << name;
  }

  // The pre-flight adds its three Vary values to whatever is there.
  auto preflight = client.Ask(Request("OPTIONS", "/x"));
  ASSERT_TRUE(preflight.has_value());
  // The values come as three separate header lines, which Header would cut down to the first.
  EXPECT_EQ(preflight->All("vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));

  // Two requests in one write: two answers, in order.
  ASSERT_TRUE(client.Send(Request("POST", "/-/healthy") + Request("GET", "/nope")));
  // Declarators in one declaration are initialised from left to right, so first is sure to be read
  // before second.
  auto first = client.Read(), second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);

  // Every answer above came over this one connection.
  auto state = client.Ask(Request("POST", "/-/run/state"));
  ASSERT_TRUE(state.has_value());
  // The total counts connections, not requests: it is still 1 after all the requests above, and a
  // reconnect would have raised it. The asking connection is itself in progress, so processed is
  // 0.
  EXPECT_TRUE(std::regex_search(state->body, std::regex(R"("gateway":\{"accepting":1,"processing":1,"concurrency":1,)"
                                                       R"("request":\{"total":1,"processed":0,"discarded":0\})")))
      << state->body;
}

TEST_F(HttpTest, ClosedConnectionsAreCountedAsProcessed) {
  {
    Client first(port_);
    ASSERT_TRUE(first.Ask(Request("POST", "/-/healthy")).has_value());
  }
  // Each state request is a connection of its own, closed by the server
  // before the answer's end is read; the first client's close is noticed
  // in the server's own time. Ask until every connection but the asking
  // one shows as processed.
  const std::regex counters(R"("request":\{"total":(\d+),"processed":(\d+),"discarded":0\},)"
                            R"("traffic":\{"in":[1-9]\d*,"out":[1-9]\d*\})");
  // Up to 100 tries with 50 ms between them allow about five seconds of waiting for the server to
  // notice the close.
  bool settled = false;
  std::string body;
  for (int i = 0; i < 100 && !settled; ++i) {
    body = BodyOf(HttpRequest(port_, "POST", "/-/run/state"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, counters)) << body;
    // Each try adds a connection of its own, so the target moves along with the total: 2 in total
    // needs 1 processed, and two tries later 4 needs 3.
    settled = std::stoi(m[2]) == std::stoi(m[1]) - 1;
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(settled) << body;
}

TEST_F(HttpTest, ConnectionHeaderDecidesWhetherItStaysOpen) {
  struct Case {
    std::string name, request, connection;  // the answer's Connection header, "" for none
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1", Request("POST", "/-/healthy"), "", true},
      {"HTTP/1.1 asking to close", Request("POST", "/-/healthy", "Connection: close\r\n"), "close", false},
      {"HTTP/1.0", Request("POST", "/-/healthy", "", "HTTP/1.0"), "close", false},
      {"HTTP/1.0 keep-alive", Request("POST", "/-/healthy", "Connection: keep-alive\r\n", "HTTP/1.0"), "keep-alive",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since some of them end with the server closing it.
    Client client(port_);
    auto a = client.Ask(c.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    // An absent header and an empty one look alike here, which fits the table's use of "" for
    // none.
    EXPECT_EQ(a->Header("connection").value_or(""), c.connection);
    if (c.stays_open) {
      // A second answer over the same client is the proof that the connection stayed open; the
      // header alone would not show it.
      auto again = client.Ask(c.request);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "{\"code\":0,\"data\":\"Healthy\"}\n");
    } else {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST_F(HttpTest, OversizedRequestsAreAnsweredThenClosed) {
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // The padding of 8200 bytes alone exceeds 8 KiB, which is 8192. The second case declares
  // 33,554,433 bytes, one over 32 MiB, and sends none of them, so the refusal must come from the
  // declared length.
  const Case cases[] = {
      {"head over 8 KiB", Request("POST", "/-/healthy", "X-Pad: " + std::string(8200, 'p') + "\r\n"), 431,
       "431 Request Header Fields Too Large\n"},
      {"body over 32 MiB",
       "POST /-/healthy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string((32 << 20) + 1) + "\r\n\r\n",
       413, "{\"code\":413,\"reason\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    auto a = client.Ask(c.request);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->Header("connection"), "close");
    // This also shows that nothing follows the answer, as a stray byte would make it false.
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// Every route bounds its body and refuses a larger one before reading it
// (only the head is sent here); a request no route takes is answered
// without its body being read, and the connection closes.
TEST_F(HttpTest, EveryRouteHasABodyBudget) {
  const std::string tooLarge = "{\"code\":413,\"reason\":\"request body too large\"}\n";
  struct Case {
    std::string method, target;
    uint64_t declared;
    int status;
  };
  // The first four cases declare one byte more than their route takes: 16,385, 32,769 and twice
  // 65,537. The last two declare 10 MiB where the path or the method is unknown, and must get the
  // usual 404 or 405 instead of 413.
  const Case cases[] = {
      {"POST", "/namespace/office/register", 16 * 1024 + 1, 413},
      {"POST", "/relay/endpoints?rid=r&access_token=x", 32 * 1024 + 1, 413},
      {"POST", "/-/healthy", 64 * 1024 + 1, 413},
      {"GET", "/server-info", 64 * 1024 + 1, 413},
      {"POST", "/nowhere", 10 << 20, 404},
      {"DELETE", "/server-info", 10 << 20, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Client client(port_);
    // Written by hand because Request would add a Content-Length of 0 to a POST.
    auto a = client.Ask(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(a->body, tooLarge);
    }
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// Resident memory of process pid, in bytes.
long ResidentBytes(pid_t pid) {
  // The VmRSS line gives the size in units of 1024 bytes. stol skips the blanks before the number
  // and stops at the unit, so "VmRSS: 5120 kB" becomes 5,242,880. The result is -1 when the
  // process is gone or has no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// Bytes the kernel holds, not yet read, on the TCP sockets bound to port.
long UnreadBytes(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  long unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // The local address is written as address:port in hexadecimal, so 1F90 stands for 8080.
    // Matching the local side picks the server's sockets and leaves out the clients' ends, which
    // have this port as their remote one.
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    // The field is the send queue and the receive queue in hexadecimal, split by a colon, and the
    // part after it is the unread side. For a listening socket that part counts connections not
    // yet accepted, so a sum of 0 means none of those are left either.
    unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// A thousand clients each send the largest body any route takes, all but
// its last byte, and wait. The server holds at most that body and a
// connection's buffers for each: 64 KiB plus under 16 KiB, so its resident
// memory grows by less than 1,000 x 80 KiB, and it answers others all along.
TEST_F(HttpTest, AThousandLargestBodiesKeepMemoryBounded) {
#if defined(TAV_ADDRESS_SANITIZER) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory: resident size says nothing here";
#endif
  constexpr int kClients = 1000;
  constexpr long kBody = 64 * 1024;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to 1,064 if the hard limit allows, leaving 64 descriptors besides the
  // clients, and never lowers a higher one. With a soft limit of 1,024 and a hard one of 4,096 it
  // becomes 1,064. The server is already running and keeps its own limit.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, kClients + 64));
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kClients + 64) GTEST_SKIP() << "the open-file limit is below " << kClients + 64;

  // Measured before the first client connects, so that the growth covers all of the clients'
  // connections.
  const long before = ResidentBytes(server_->pid());
  const std::string head = "POST /-/healthy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  // One byte short of the declared length, so each request stays incomplete and the server has to
  // keep what it was sent.
  const std::string almost(kBody - 1, ' ');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->Send(head + almost)) << i;
    clients.push_back(std::move(c));
  }
  // Memory is measured only once the server has read everything. Bytes still queued in the kernel
  // do not count towards its resident size, and the growth would look too small.
  ASSERT_TRUE(testkit::Eventually([&] { return UnreadBytes(port_) == 0; }, 20s)) << UnreadBytes(port_);
  const long grown = ResidentBytes(server_->pid()) - before;
  RecordProperty("grown_kib", std::to_string(grown / 1024));
  // The bound is 1,000 x 80 x 1024 = 81,920,000 bytes.
  EXPECT_LT(grown, kClients * 80L * 1024) << "grew by " << grown / 1024 << " KiB";
  // Asked over a new connection while the thousand requests are still incomplete, so those must
  // not hold up others.
  EXPECT_NE(BodyOf(HttpRequest(port_, "POST", "/-/healthy")).find("Healthy"), std::string::npos);
  // The missing byte completes each body. A failed send would show that the server had dropped a
  // waiting client; the answers themselves are not read.
  for (auto& c : clients) EXPECT_TRUE(c->Send(" "));
  // Closes all the connections before TearDown asks the server to stop.
  clients.clear();
}

}  // namespace
}  // namespace e2e
