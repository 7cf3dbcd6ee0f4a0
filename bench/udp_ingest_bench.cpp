// Ping ingest: how many pings per second the server's receive loop handles
// in steady state (known, admitted, available nodes whose pings change
// nothing, so no event is queued), against a bare recvmmsg receiver fed the
// same datagrams by the same two sender processes. The two sides run in
// turn, alternating which goes first in each pair.
//
//   udp_ingest_bench [--pairs=10] [--window=1.5] [--warmup=0.5] [--nice=5] [--only=1|2]
//
// Handled pings are counted by Server::PingsHandled(); heap allocations per
// ping by overriding the global operator new (udp_common.cpp) and reading the
// count across the measured window, when the process does nothing but
// receive.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/udp_common.h"
#include "tav/pkg/log/log.h"
#include "zelt/message.h"
#include "zelt/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udpbench::Die;

constexpr int kSenders = 2;
constexpr int kNodesPerSender = 127;  // 254 nodes: a full /24 namespace
constexpr int kSendBatch = 16;        // copies of one node's ping per sendmmsg
constexpr int kRecvBatch = 32;        // as the server's receive loop
constexpr size_t kDatagramSize = 4096;
constexpr int kReceiveBuffer = 4 << 20;  // as the server's socket
constexpr char kSecret[] = "udp ingest benchmark";
constexpr char kNamespace[] = "bench";

std::string NodeID(int sender, int i) { return "node-" + std::to_string(sender) + "-" + std::to_string(i); }

// The ping a node sends every time: every field set, as a real node does.
zelt::PingMessage NodePing(int sender, int i) {
  return zelt::PingMessage{
      .ID = NodeID(sender, i),
      .Namespace = kNamespace,
      .Hostname = "host-" + std::to_string(sender) + "-" + std::to_string(i),
      .InternalAddr = "192.168." + std::to_string(sender) + "." + std::to_string(i + 1),
      .HardwareAddr = std::vector<uint8_t>{0x02, 0x00, 0x5e, 0x10, static_cast<uint8_t>(sender),
                                           static_cast<uint8_t>(i)},
  };
}

// ---- Sender processes --------------------------------------------------------

struct Command {
  uint16_t port = 0;  // 0: exit
  uint8_t prime = 0;  // one ping per node, then report
  uint32_t millis = 0;
};
struct Report {
  uint64_t sent = 0;
  int64_t cpuNanos = 0;  // the sender's CPU time for the command
};

struct SenderProcess {
  pid_t pid = -1;
  int commands = -1;  // parent writes
  int reports = -1;   // parent reads
};

void WriteAll(int fd, const void* p, size_t n) {
  if (::write(fd, p, n) != static_cast<ssize_t>(n)) Die("pipe write failed");
}
bool ReadAll(int fd, void* p, size_t n) { return ::read(fd, p, n) == static_cast<ssize_t>(n); }

// One sender: kNodesPerSender sockets, one per node, each sending only its
// node's ping, so every ping arrives from the endpoint the server recorded.
[[noreturn]] void SenderMain(int sender, int commands, int reports) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::vector<uint8_t> key = zelt::DeriveKey(kSecret);
  std::vector<int> fds;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kNodesPerSender; ++i) {
    fds.push_back(udpbench::BoundLoopbackSocket(nullptr, 4096));  // events to the node are not read
    auto packed = zelt::PackMessage(key, NodePing(sender, i));
    if (!packed) Die("pack ping: " + packed.error().text());
    packets.push_back(std::move(*packed));
  }
  Command c;
  while (ReadAll(commands, &c, sizeof c) && c.port != 0) {
    sockaddr_in to = udpbench::Loopback(c.port);
    std::vector<iovec> iovs(kNodesPerSender);
    std::vector<std::array<mmsghdr, kSendBatch>> msgs(kNodesPerSender);
    for (int i = 0; i < kNodesPerSender; ++i) {
      iovs[i] = {packets[i].data(), packets[i].size()};
      for (auto& m : msgs[i]) {
        m = {};
        m.msg_hdr.msg_name = &to;
        m.msg_hdr.msg_namelen = sizeof to;
        m.msg_hdr.msg_iov = &iovs[i];
        m.msg_hdr.msg_iovlen = 1;
      }
    }
    Report r;
    const auto cpu0 = udpbench::ProcessCPU();
    if (c.prime) {
      for (int i = 0; i < kNodesPerSender; ++i) {
        if (::sendmsg(fds[i], &msgs[i][0].msg_hdr, 0) == 1) ++r.sent;
        std::this_thread::sleep_for(200us);  // let the event loop keep up
      }
    } else {
      const auto deadline = Clock::now() + std::chrono::milliseconds(c.millis);
      while (Clock::now() < deadline) {
        for (int i = 0; i < kNodesPerSender; ++i) {
          int n = ::sendmmsg(fds[i], msgs[i].data(), kSendBatch, 0);
          if (n > 0) r.sent += static_cast<uint64_t>(n);
        }
      }
    }
    r.cpuNanos = (udpbench::ProcessCPU() - cpu0).count();
    WriteAll(reports, &r, sizeof r);
  }
  std::_Exit(0);
}

SenderProcess StartSender(int sender) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) Die("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    SenderMain(sender, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  return SenderProcess{pid, down[1], up[0]};
}

// Gives every sender the same command and waits for all reports.
Report RunSenders(std::vector<SenderProcess>& senders, const Command& c, auto&& meanwhile) {
  for (auto& s : senders) WriteAll(s.commands, &c, sizeof c);
  meanwhile();
  Report total;
  for (auto& s : senders) {
    Report r;
    if (!ReadAll(s.reports, &r, sizeof r)) Die("sender vanished");
    total.sent += r.sent;
    total.cpuNanos += r.cpuNanos;
  }
  return total;
}

// ---- The bare receiver --------------------------------------------------------

// recvmmsg into fixed buffers and count, as the server's receive loop does
// before it decodes anything.
class BareReceiver {
 public:
  BareReceiver() {
    fd_ = udpbench::BoundLoopbackSocket(&port_, kReceiveBuffer);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BareReceiver() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void Loop() {
    std::vector<uint8_t> storage(kRecvBatch * kDatagramSize);
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iovs{};
    std::array<sockaddr_storage, kRecvBatch> from{};
    for (int i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {storage.data() + i * kDatagramSize, kDatagramSize};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
    for (;;) {
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      int n = ::recvmmsg(fd_, msgs.data(), kRecvBatch, MSG_WAITFORONE, nullptr);
      if (stop_.load() || n == 0) break;
      if (n < 0) continue;
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// ---- Runs ------------------------------------------------------------------------

struct Run {
  double rate = 0;          // datagrams handled per second in the window
  uint64_t handled = 0;     // datagrams handled in the window
  int64_t allocations = 0;  // heap allocations in the window
  double allocsPerPing = 0;
  double cpuPerPing = 0;    // process CPU ns per handled datagram in the window
  double takenShare = 0;    // handled / sent over the whole run
  double senderCPU = 0;     // senders' CPU ns per datagram sent
};

template <typename Count>
Run Measure(std::vector<SenderProcess>& senders, uint16_t port, Count count, double warmup, double window) {
  Run run;
  const uint64_t before = count();
  Command c{.port = port, .prime = 0, .millis = static_cast<uint32_t>((warmup + window + 0.3) * 1000)};
  const Report sent = RunSenders(senders, c, [&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const uint64_t c0 = count();
    const int64_t a0 = udpbench::Allocations();
    const auto cpu0 = udpbench::ProcessCPU();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const uint64_t c1 = count();
    const int64_t a1 = udpbench::Allocations();
    const auto cpu1 = udpbench::ProcessCPU();
    const auto t1 = Clock::now();
    const double pings = static_cast<double>(c1 - c0);
    run.handled = c1 - c0;
    run.allocations = a1 - a0;
    run.rate = pings / std::chrono::duration<double>(t1 - t0).count();
    run.allocsPerPing = pings > 0 ? static_cast<double>(a1 - a0) / pings : 0;
    run.cpuPerPing = pings > 0 ? static_cast<double>((cpu1 - cpu0).count()) / pings : 0;
  });
  std::this_thread::sleep_for(300ms);  // the receiver empties its socket
  run.takenShare = sent.sent > 0 ? static_cast<double>(count() - before) / static_cast<double>(sent.sent) : 0;
  run.senderCPU = sent.sent > 0 ? static_cast<double>(sent.cpuNanos) / static_cast<double>(sent.sent) : 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Many short pairs: the machine is shared, and adjacent runs see the same
  // background load.
  const int pairs = static_cast<int>(udpbench::Flag(argc, argv, "pairs", 10));
  const double window = udpbench::Flag(argc, argv, "window", 1.5);
  const double warmup = udpbench::Flag(argc, argv, "warmup", 0.5);
  // For profiling: --only=1 runs the server side alone, --only=2 the bare side.
  const int only = static_cast<int>(udpbench::Flag(argc, argv, "only", 0));
  // The receiving threads run at a lower priority than the senders, so
  // that the receiver, not the senders, is what limits the rate (a sender
  // spends about twice the CPU per datagram that a receiver does).
  const int nice = static_cast<int>(udpbench::Flag(argc, argv, "nice", 5));
  tav::log::Default().SetLevel(tav::log::kInfo);  // the priming pings would log lines each

  // The senders are forked before any thread exists.
  std::vector<SenderProcess> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(StartSender(s));
  // Per thread on Linux, and inherited by the threads made from here on: the
  // server's receive loop and the bare receiver alike.
  if (nice != 0 && ::setpriority(PRIO_PROCESS, 0, nice) != 0) Die("setpriority failed");

  zelt::config::Config cfg = zelt::config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = kSecret;
  cfg.Timeout = "1h";
  cfg.Namespaces = {{kNamespace, "10.9.0.1/24", ""}};
  // No sweep during the runs: no sweep of the server's own.
  auto server = std::make_shared<zelt::Server>(cfg, zelt::ServerOptions{.sweepPeriod = std::chrono::hours(1)});
  if (auto st = server->Start(tav::Cancellation::Background(), {}); !st) Die("start: " + st.error().text());
  for (int i = 0; i < 500 && server->UdpPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (server->UdpPort() == 0) Die("the server's UDP socket did not open");
  auto ns = server->getNamespace(kNamespace);
  std::vector<std::shared_ptr<zelt::Node>> nodes;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kNodesPerSender; ++i) {
      auto n = std::make_shared<zelt::Node>();
      n->ID = NodeID(s, i);
      n->Namespace = kNamespace;
      n->Active = 1;
      auto stored = ns->AddNode(n);
      if (!stored) Die("add node: " + stored.error().text());
      nodes.push_back(*stored);
    }
  }

  // Priming: each node's first ping records its endpoint, host name,
  // internal and hardware address, makes it available and queues an update;
  // after that every ping of the runs changes nothing.
  RunSenders(senders, Command{.port = static_cast<uint16_t>(server->UdpPort()), .prime = 1, .millis = 0}, [] {});
  for (int i = 0; i < 500; ++i) {
    size_t ready = 0;
    for (auto& n : nodes) {
      std::lock_guard lock(n->locker);
      ready += n->State.load() == zelt::kNodeAvailable && !n->ExternalAddr.empty() && n->HardwareAddr;
    }
    if (ready == nodes.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);  // the priming events go out
  const uint64_t primed = server->PingsHandled();

  BareReceiver bare;
  std::printf("ping ingest: %d senders x %d nodes, windows of %.1f s after %.1f s warm-up, %d pairs, receivers at nice %d\n",
              kSenders, kNodesPerSender, window, warmup, pairs, nice);
  std::printf("%-4s %-7s %14s %10s %12s %12s %14s\n", "pair", "side", "datagrams/s", "allocs/dg", "cpu ns/dg",
              "taken/sent", "sender ns/dg");
  std::vector<double> serverRates, bareRates, ratios, cpuRatios, serverAllocs, serverCPU, bareCPU;
  uint64_t serverPings = 0;
  int64_t serverAllocations = 0;
  for (int p = 0; p < pairs; ++p) {
    Run srv, raw;
    auto runServer = [&] {
      srv = Measure(senders, static_cast<uint16_t>(server->UdpPort()), [&] { return server->PingsHandled(); }, warmup,
                    window);
      std::printf("%-4d %-7s %14.0f %10.4f %12.0f %12.3f %14.0f\n", p + 1, "server", srv.rate, srv.allocsPerPing,
                  srv.cpuPerPing, srv.takenShare, srv.senderCPU);
    };
    auto runBare = [&] {
      raw = Measure(senders, bare.port(), [&] { return bare.received(); }, warmup, window);
      std::printf("%-4d %-7s %14.0f %10.4f %12.0f %12.3f %14.0f\n", p + 1, "bare", raw.rate, raw.allocsPerPing,
                  raw.cpuPerPing, raw.takenShare, raw.senderCPU);
    };
    udpbench::RunPair(p, only, runServer, runBare);
    std::fflush(stdout);
    serverRates.push_back(srv.rate);
    bareRates.push_back(raw.rate);
    ratios.push_back(raw.rate > 0 ? srv.rate / raw.rate : 0);
    cpuRatios.push_back(srv.cpuPerPing > 0 ? raw.cpuPerPing / srv.cpuPerPing : 0);
    serverAllocs.push_back(srv.allocsPerPing);
    serverPings += srv.handled;
    serverAllocations += srv.allocations;
    serverCPU.push_back(srv.cpuPerPing);
    bareCPU.push_back(raw.cpuPerPing);
  }

  // Still steady: no node changed state, every node kept pinging.
  size_t available = 0;
  for (auto& n : nodes) available += n->State.load() == zelt::kNodeAvailable;
  std::printf("\npair ratios (server / bare):");
  for (double r : ratios) std::printf(" %.3f", r);
  std::printf("\nmedian: server %.0f/s, bare %.0f/s, ratio of medians %.3f, median of pair ratios %.3f\n",
              udpbench::Median(serverRates), udpbench::Median(bareRates),
              udpbench::Median(serverRates) / udpbench::Median(bareRates), udpbench::Median(ratios));
  std::printf("CPU per datagram: server %.0f ns, bare %.0f ns (medians); bare/server per pair:",
              udpbench::Median(serverCPU), udpbench::Median(bareCPU));
  for (double r : cpuRatios) std::printf(" %.3f", r);
  std::printf("; median %.3f\n", udpbench::Median(cpuRatios));
  std::printf("server heap allocations in the measured windows: %lld for %llu pings\n",
              static_cast<long long>(serverAllocations), static_cast<unsigned long long>(serverPings));
  std::printf("pings handled after priming: %llu; nodes available at the end: %zu/%zu\n",
              static_cast<unsigned long long>(server->PingsHandled() - primed), available, nodes.size());

  for (auto& s : senders) {
    Command quit{};
    WriteAll(s.commands, &quit, sizeof quit);
    ::waitpid(s.pid, nullptr, 0);
  }
  server->Stop();
  return 0;
}
