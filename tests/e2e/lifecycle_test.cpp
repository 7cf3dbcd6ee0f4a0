// The program's life cycle, run as a user runs it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

// The environment of a server on loopback with a free TCP port.
std::map<std::string, std::string> Env() {
  // Each call picks its own TCP port and stores it as text. A test that sends requests must
  // therefore read QEN_PORT back from the same map it passes to the process, not call Env() again.
  return {{"QEN_DISABLE_LOG_COLOR", "true"},
          {"QEN_ADDRESS", "127.0.0.1"},
          {"QEN_PORT", std::to_string(FreePort(SOCK_STREAM))}};
}

// extra goes in unindented after the tunnel block, so it must hold whole top-level sections, such
// as "redis:\n  address: ...". The quotes around ip keep an address full of colons, such as ::1, a
// plain string.
std::string Config(const std::string& ip, int udp_port, const std::string& extra = "") {
  return "tunnel:\n  internalIP: \"" + ip + "\"\n  port: " + std::to_string(udp_port) + "\n" + extra;
}

TEST(VersionTest, PrintsOneLineAndExits) {
  // The config path does not exist, so status 0 and a single line of output show that -version is
  // answered without reading the file.
  Process p(Binary(), {"-version", "-config", "/nonexistent/never-read.yaml"});
  EXPECT_EQ(p.Wait(), 0);
  ASSERT_EQ(p.Lines().size(), 1u);
  // regex_match has to cover the whole line, so any text before or after the version also fails.
  EXPECT_TRUE(std::regex_match(p.Lines()[0], std::regex(R"(zelt version: [0-9a-f]{7} \(built at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\))")))
      << p.Lines()[0];
}

TEST(ConfigErrorTest, BadYamlPrintsOneLineAndExitsOne) {
  // The first case pins the position, counted from 1: in "  port: abc" two spaces, "port:" and one
  // space fill columns 1 to 8, so the bad value starts at column 9. The unclosed list pins only
  // the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"tunnel:\n  port: abc\n", "yaml: line 2, column 9: \"port\" must be an integer, not \"abc\""},
      {"a: [1, 2\n", "yaml: "},
  };
  for (const auto& [yaml, want] : cases) {
    Process p(Binary(), {"-config", TempFile(yaml)}, Env());
    EXPECT_EQ(p.Wait(), 1);
    ASSERT_EQ(p.Lines().size(), 1u);
    // rfind with position 0 can match only at the start: it gives 0 when the line begins with want
    // and npos otherwise.
    EXPECT_EQ(p.Lines()[0].rfind(want, 0), 0u) << p.Lines()[0];
  }
}

TEST(ConfigErrorTest, UnknownOptionExitsTwo) {
  Process p(Binary(), {"-nope"}, Env());
  EXPECT_EQ(p.Wait(), 2);
}

// Starts the server, waits for its start lines, stops it with sig.
void StartAndStop(int sig) {
  int port = FreePort(SOCK_DGRAM);
  Process p(Binary(), {"-config", TempFile(Config("127.0.0.1", port))}, Env());
  // Both start lines must be out before the signal goes, so that a fully started server is
  // stopped. A failed ASSERT returns from this helper only, and the caller's loop still tries the
  // remaining signals.
  ASSERT_NE(p.WaitLine("server started"), "");
  ASSERT_NE(p.WaitLine("udp serve listen on: 127.0.0.1:" + std::to_string(port)), "");
  p.Signal(sig);
  EXPECT_EQ(p.Wait(), 0);
  std::vector<std::string> plain;
  for (const auto& l : p.Lines()) plain.push_back(Plain(l));
  // Gives the index of the first line equal to text, or plain.size() when there is none. No index
  // is larger, so an absent line on the left of a comparison below fails it.
  auto at = [&](const std::string& text) {
    return std::find(plain.begin(), plain.end(), text) - plain.begin();
  };
  EXPECT_LT(at("INFO server starting"), at("INFO server started"));
  EXPECT_LT(at("INFO server started"), at("INFO server stopping"));
  EXPECT_LT(at("INFO server stopping"), at("INFO server stopped"));
  // Only the receive loop's end, at process exit, may follow.
  for (size_t i = static_cast<size_t>(at("INFO server stopped")) + 1; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i], "WARN udp serve stopped");
  }
}

TEST(LifecycleTest, StopsInOrderOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    // Adds the signal number to failures reported inside the helper, which would otherwise look
    // alike for all three.
    SCOPED_TRACE(sig);
    StartAndStop(sig);
  }
}

TEST(LifecycleTest, StateAndHealthOverHttp) {
  auto env = Env();
  int port = std::stoi(env["QEN_PORT"]);
  Process p(Binary(), {"-config", TempFile(Config("127.0.0.1", FreePort(SOCK_DGRAM)))}, env);
  ASSERT_NE(p.WaitLine("server started"), "");
  EXPECT_EQ(BodyOf(HttpRequest(port, "POST", "/-/healthy")), "{\"code\":0,\"data\":\"Healthy\"}\n");
  std::string state = BodyOf(HttpRequest(port, "POST", "/-/run/state"));
  // The counts depend on the requests made so far: the health check is finished, so processed is
  // 1, while this request is still being served, so total is 2 and processing is 1. Another
  // request before this one would change them. The raw strings use the delimiter re because the
  // pattern itself contains a parenthesis followed by a quote.
  EXPECT_TRUE(std::regex_match(
      state, std::regex(R"re(\{"code":0,"data":\{"id":"zelt.dev/zelt","name":"zelt.dev/zelt","version":"[0-9a-f]{7}",)re"
                        R"re("uptime":"[0-9.]+(ms|s|µs)","gateway":\{"accepting":1,"processing":1,"concurrency":1,)re"
                        R"re("request":\{"total":2,"processed":1,"discarded":0\},"traffic":\{"in":\d+,"out":\d+\}\}\}\}\n)re")))
      << state;
  EXPECT_NE(HttpRequest(port, "GET", "/-/healthy").find("HTTP/1.1 405"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(LifecycleTest, TcpPortInUseExitsOneWithTheError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so bind lets the kernel choose a free one, and getsockname below reads
  // back which. Holding the listener open until the end is what makes the server's own bind fail.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto env = Env();
  env["QEN_PORT"] = std::to_string(ntohs(a.sin_port));
  Process p(Binary(), {"-config", TempFile(Config("127.0.0.1", FreePort(SOCK_DGRAM)))}, env);
  EXPECT_EQ(p.Wait(), 1);
  ASSERT_FALSE(p.Lines().empty());
  EXPECT_EQ(p.Lines().back(), "listen tcp 127.0.0.1:" + env["QEN_PORT"] + ": bind: Address already in use");
  // The listen line is logged even though the bind fails; the check above has the error as the
  // last line, so this one comes before it.
  EXPECT_NE(p.WaitLine("INFO server listen on: 127.0.0.1:" + env["QEN_PORT"]), "");
  close(fd);
}

TEST(LifecycleTest, ReceivesDatagramsAndSurvivesGarbage) {
  int port = FreePort(SOCK_DGRAM);
  Process p(Binary(), {"-config", TempFile(Config("127.0.0.1", port))}, Env());
  // A datagram sent before the server's socket is bound would be lost, so wait for the listen line
  // first.
  ASSERT_NE(p.WaitLine("udp serve listen on"), "");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five bytes with a zero in the middle, so the length must come from sizeof, less the
  // terminator; strlen would stop after two.
  const char junk[] = "\xfb\x01\x00\x01x";
  for (int i = 0; i < 20; ++i) sendto(fd, junk, sizeof junk - 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  p.Signal(SIGTERM);
  // A crash on the junk would have ended the process with another status than the clean stop's 0.
  EXPECT_EQ(p.Wait(), 0);
}

TEST(LifecycleTest, UdpOnIPv6Loopback) {
  int port = FreePort(SOCK_DGRAM);
  Process p(Binary(), {"-config", TempFile(Config("::1", port))}, Env());
  // The short text matches both the success line and the error line, so a host without IPv6 is
  // noticed at once and skipped, not failed after a timeout.
  std::string line = p.WaitLine("udp serve");
  if (line.find("listen error") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback here: " << line;
  EXPECT_EQ(Plain(line), "INFO udp serve listen on: ::1:" + std::to_string(port));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Whether a TCP listener can be bound to 127.0.0.1:port now.
bool TcpPortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Connections lingering in TIME_WAIT would otherwise make the bind fail; on Linux a socket still
  // listening on the port makes it fail even with this option.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A socket of type bound to a free loopback port, and that port.
std::pair<int, int> TakePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket is handed over open, and the port stays taken until the caller closes it. FreePort
  // gives only a number, with nothing holding the port.
  return {fd, ntohs(a.sin_port)};
}

// Every way a start can fail ends the process with its one error line and
// status 1, soon, with the TCP port given back: after the gateway listens,
// nothing may hold the process up.
TEST(LifecycleTest, EveryStartFailureExitsOne) {
  auto [udp_fd, udp_taken] = TakePort(SOCK_DGRAM);
  const int closed_tcp = FreePort(SOCK_STREAM);  // nothing listens there
  struct Case {
    const char* name;
    std::string config;
    std::string line;  // the start of the error line
  };
  // Each config is appended to a valid tunnel section, so only the named fault can stop the start.
  // In the malformed CIDR, /33 is one more than the 32 bits of an IPv4 address.
  const Case cases[] = {
      {"unreachable store", "redis:\n  address: 127.0.0.1:" + std::to_string(closed_tcp) + "\n",
       "dial tcp 127.0.0.1:" + std::to_string(closed_tcp) + ": "},
      {"malformed CIDR", "namespaces:\n  - name: office\n    cidr: 10.8.0.1/33\n", "invalid CIDR address: 10.8.0.1/33"},
      {"IPv6 CIDR", "namespaces:\n  - name: office\n    cidr: fd00::1/64\n", ""},
      {"UDP port in use", "", "udp serve listen error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env();
    const int tcp_port = std::stoi(env["QEN_PORT"]);
    // The case that expects a UDP error is known by its line and gets the port held by udp_fd; the
    // others get a free one, so they cannot fail for that reason instead.
    int udp_port = c.line.starts_with("udp") ? udp_taken : FreePort(SOCK_DGRAM);
    Process p(Binary(), {"-config", TempFile(Config("127.0.0.1", udp_port) + c.config)}, env);
    auto begun = std::chrono::steady_clock::now();
    // The wait is longer than the limit checked next, so a slow exit after 3 to 5 seconds still
    // shows its status and fails on time alone.
    EXPECT_EQ(p.Wait(std::chrono::seconds(5)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    ASSERT_FALSE(p.Lines().empty());
    EXPECT_EQ(p.Lines().back().rfind(c.line, 0), 0u) << p.Lines().back();
    // The same error must also appear in full behind the "server start error: " prefix. The
    // process has ended by now, so there is no output to wait for.
    EXPECT_NE(p.WaitLine("server start error: " + p.Lines().back(), std::chrono::milliseconds(1)), "");
    EXPECT_TRUE(TcpPortFree(tcp_port));
  }
  // Closed only after the loop, since the last case needs the port still taken.
  close(udp_fd);
}

}  // namespace
}  // namespace e2e
