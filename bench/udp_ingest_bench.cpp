// Ping ingest: how many pings per second the server's receive loop handles
// in steady state (known, admitted, available nodes whose pings change
// nothing, so no event is queued), against a bare recvmmsg receiver fed the
// same datagrams by the same two sender processes. The two sides run in
// turn, alternating which goes first in each pair.
//
//   udp_ingest_bench [--pairs=10] [--window=1.5] [--warmup=0.5] [--nice=5] [--only=1|2]
//                    [--namespaces=1] [--burst=16]
//
// --namespaces: full /24 namespaces of 254 nodes each, every node a socket
// of its own (100 is 25,400 sources; each sender raises its fd limit).
// --burst: the copies of its ping a node sends in a row before the next
// node sends; the nodes take turns in order. The default (1, 16) is the
// mode of the earlier figures; --namespaces=100 --burst=1 is a deployment's
// traffic: many sources, each pinging in turn, none twice in a row.
// --raw=1: the senders write every node's datagrams, each from its node
// socket's port, through one raw socket, 64 per sendmmsg (root or
// CAP_NET_RAW). One send call per datagram from 12,700 sockets costs a
// sender about 5 us a datagram, and the senders, not the receiver, then set
// the rate; the receiver sees the same datagrams from the same sources
// either way.
//
// Handled pings are counted by Server::PingsHandled(); heap allocations per
// ping by overriding the global operator new (udp_common.cpp) and reading the
// count across the measured window, when the process does nothing but
// receive.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
constexpr int kNodesPerNamespace = 254;  // a full /24
constexpr int kNodesPerSenderAndNamespace = kNodesPerNamespace / kSenders;
constexpr int kMaxNamespaces = 200;
constexpr int kMaxBurst = 64;
constexpr size_t kRawBatch = 64;  // datagrams per sendmmsg on the raw socket
constexpr size_t kRawHeaders = sizeof(iphdr) + sizeof(udphdr);
constexpr int kRecvBatch = 32;  // as the server's receive loop
constexpr size_t kDatagramSize = 4096;
constexpr int kReceiveBuffer = 4 << 20;  // as the server's socket
constexpr char kSecret[] = "udp ingest benchmark";

struct Options {
  int pairs = 10;
  double window = 1.5;
  double warmup = 0.5;
  int only = 0;  // for profiling: 1 runs the server side alone, 2 the bare side
  int nice = 5;
  int namespaces = 1;
  int burst = 16;
  bool raw = false;
  int NodesPerSender() const { return namespaces * kNodesPerSenderAndNamespace; }
};

// The first namespace keeps the name of the single-namespace mode.
std::string NamespaceName(int k) { return k == 0 ? "bench" : "bench-" + std::to_string(k); }
// A sender's i-th node belongs to namespace i / 127.
int NamespaceOf(int i) { return i / kNodesPerSenderAndNamespace; }

std::string NodeID(int sender, int i) { return "node-" + std::to_string(sender) + "-" + std::to_string(i); }

// The ping a node sends every time: every field set, as a real node does.
zelt::PingMessage NodePing(int sender, int i) {
  const int k = NamespaceOf(i), j = i % kNodesPerSenderAndNamespace;
  return zelt::PingMessage{
      .ID = NodeID(sender, i),
      .Namespace = NamespaceName(k),
      .Hostname = "host-" + std::to_string(sender) + "-" + std::to_string(i),
      .InternalAddr = "192.168." + std::to_string(sender) + "." + std::to_string(j + 1),
      .HardwareAddr = std::vector<uint8_t>{0x02, 0x00, 0x5e, static_cast<uint8_t>(0x10 + k),
                                           static_cast<uint8_t>(sender), static_cast<uint8_t>(j)},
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

// payload as an IPv4 packet from 127.0.0.1:from, for a raw socket; the
// destination port is set per run (SetDestination). No UDP checksum, which
// IPv4 allows.
std::vector<uint8_t> RawPacket(uint16_t from, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet(kRawHeaders + payload.size());
  iphdr ip{};
  ip.version = 4;
  ip.ihl = sizeof ip / 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip.saddr = ip.daddr = htonl(INADDR_LOOPBACK);
  udphdr udp{};
  udp.source = htons(from);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  std::memcpy(packet.data() + kRawHeaders, payload.data(), payload.size());
  return packet;
}

void SetDestination(std::vector<uint8_t>& packet, uint16_t port) {
  const uint16_t p = htons(port);
  std::memcpy(packet.data() + sizeof(iphdr) + offsetof(udphdr, dest), &p, sizeof p);
}

// A sender's nodes: a socket each, and each one's ping as sent.
struct SenderNodes {
  std::vector<int> fds;
  std::vector<std::vector<uint8_t>> pings;
  std::vector<std::vector<uint8_t>> packets;  // with --raw=1
  int raw = -1;
};

SenderNodes OpenNodes(int sender, const Options& o) {
  const int nodes = o.NodesPerSender();
  if (!udpbench::RaiseFileLimit(static_cast<uint64_t>(nodes) + 64)) Die("the fd limit is below the node count");
  const std::vector<uint8_t> key = zelt::DeriveKey(kSecret);
  SenderNodes out;
  for (int i = 0; i < nodes; ++i) {
    uint16_t port = 0;
    out.fds.push_back(udpbench::BoundLoopbackSocket(&port, 4096));  // events to the node are not read
    auto packed = zelt::PackMessage(key, NodePing(sender, i));
    if (!packed) Die("pack ping: " + packed.error().text());
    if (o.raw) out.packets.push_back(RawPacket(port, *packed));
    out.pings.push_back(std::move(*packed));
  }
  if (o.raw) {
    out.raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (out.raw < 0) Die(std::string("raw socket (needs CAP_NET_RAW): ") + std::strerror(errno));
  }
  return out;
}

// One sender: a socket per node, each ping sent from its node's port, so
// every ping arrives from the endpoint the server recorded. The nodes take
// turns: burst copies from one, then the next.
[[noreturn]] void SenderMain(int sender, const Options& o, int commands, int reports) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SenderNodes nodes = OpenNodes(sender, o);
  const size_t n = nodes.fds.size(), burst = static_cast<size_t>(o.burst);
  Command c;
  while (ReadAll(commands, &c, sizeof c) && c.port != 0) {
    sockaddr_in to = udpbench::Loopback(c.port);
    std::vector<iovec> iovs(n);
    std::vector<mmsghdr> msgs(n * burst);  // node i's copies from i * burst on
    for (size_t i = 0; i < n; ++i) {
      if (o.raw) SetDestination(nodes.packets[i], c.port);
      const auto& bytes = o.raw ? nodes.packets[i] : nodes.pings[i];
      iovs[i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
      for (size_t b = 0; b < burst; ++b) {
        mmsghdr& m = msgs[i * burst + b];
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
      // From the node sockets themselves, whatever the mode.
      for (size_t i = 0; i < n; ++i) {
        iovec iov{nodes.pings[i].data(), nodes.pings[i].size()};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        if (::sendmsg(nodes.fds[i], &m, 0) > 0) ++r.sent;
        std::this_thread::sleep_for(200us);  // let the event loop keep up
      }
    } else {
      const auto deadline = Clock::now() + std::chrono::milliseconds(c.millis);
      while (Clock::now() < deadline) {
        if (o.raw) {
          for (size_t off = 0; off < msgs.size(); off += kRawBatch) {
            const auto count = static_cast<unsigned>(std::min(kRawBatch, msgs.size() - off));
            if (int sent = ::sendmmsg(nodes.raw, &msgs[off], count, 0); sent > 0) r.sent += static_cast<uint64_t>(sent);
          }
          continue;
        }
        for (size_t i = 0; i < n; ++i) {
          int sent = ::sendmmsg(nodes.fds[i], &msgs[i * burst], static_cast<unsigned>(burst), 0);
          if (sent > 0) r.sent += static_cast<uint64_t>(sent);
        }
      }
    }
    r.cpuNanos = (udpbench::ProcessCPU() - cpu0).count();
    WriteAll(reports, &r, sizeof r);
  }
  std::_Exit(0);
}

SenderProcess StartSender(int sender, const Options& o) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) Die("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    SenderMain(sender, o, down[0], up[1]);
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
  double sysPerPing = 0;    // the part of it spent in the kernel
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
    const auto sys0 = udpbench::ProcessSystemCPU();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const uint64_t c1 = count();
    const int64_t a1 = udpbench::Allocations();
    const auto cpu1 = udpbench::ProcessCPU();
    const auto sys1 = udpbench::ProcessSystemCPU();
    const auto t1 = Clock::now();
    const double pings = static_cast<double>(c1 - c0);
    run.handled = c1 - c0;
    run.allocations = a1 - a0;
    run.rate = pings / std::chrono::duration<double>(t1 - t0).count();
    run.allocsPerPing = pings > 0 ? static_cast<double>(a1 - a0) / pings : 0;
    run.cpuPerPing = pings > 0 ? static_cast<double>((cpu1 - cpu0).count()) / pings : 0;
    run.sysPerPing = pings > 0 ? static_cast<double>((sys1 - sys0).count()) / pings : 0;
  });
  std::this_thread::sleep_for(300ms);  // the receiver empties its socket
  run.takenShare = sent.sent > 0 ? static_cast<double>(count() - before) / static_cast<double>(sent.sent) : 0;
  run.senderCPU = sent.sent > 0 ? static_cast<double>(sent.cpuNanos) / static_cast<double>(sent.sent) : 0;
  return run;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  // Many short pairs: the machine is shared, and adjacent runs see the same
  // background load.
  o.pairs = static_cast<int>(udpbench::Flag(argc, argv, "pairs", o.pairs));
  o.window = udpbench::Flag(argc, argv, "window", o.window);
  o.warmup = udpbench::Flag(argc, argv, "warmup", o.warmup);
  o.only = static_cast<int>(udpbench::Flag(argc, argv, "only", o.only));
  // The receiving threads run at a lower priority than the senders, so
  // that the receiver, not the senders, is what limits the rate (a sender
  // spends about twice the CPU per datagram that a receiver does).
  o.nice = static_cast<int>(udpbench::Flag(argc, argv, "nice", o.nice));
  o.namespaces = static_cast<int>(udpbench::Flag(argc, argv, "namespaces", o.namespaces));
  o.burst = static_cast<int>(udpbench::Flag(argc, argv, "burst", o.burst));
  o.raw = udpbench::Flag(argc, argv, "raw", 0) != 0;
  if (o.namespaces < 1 || o.namespaces > kMaxNamespaces) Die("--namespaces: 1 to 200");
  if (o.burst < 1 || o.burst > kMaxBurst) Die("--burst: 1 to 64");
  return o;
}

// A server on 127.0.0.1 with the namespaces and every sender's nodes,
// admitted; no sweep of its own during the runs.
std::shared_ptr<zelt::Server> StartServer(const Options& o, std::vector<std::shared_ptr<zelt::Node>>& nodes) {
  zelt::config::Config cfg = zelt::config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = kSecret;
  cfg.Timeout = "1h";
  for (int k = 0; k < o.namespaces; ++k) {
    const std::string cidr = "10.9." + std::to_string(k) + ".1/24";  // the first as before: 10.9.0.1/24
    cfg.Namespaces.push_back({NamespaceName(k), cidr, ""});
  }
  auto server = std::make_shared<zelt::Server>(cfg, zelt::ServerOptions{.sweepPeriod = std::chrono::hours(1)});
  if (auto st = server->Start(tav::Cancellation::Background(), {}); !st) Die("start: " + st.error().text());
  for (int i = 0; i < 500 && server->UdpPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (server->UdpPort() == 0) Die("the server's UDP socket did not open");
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < o.NodesPerSender(); ++i) {
      auto n = zelt::NewNode();
      n->ID = NodeID(s, i);
      n->Namespace = NamespaceName(NamespaceOf(i));
      n->Active = 1;
      auto stored = server->getNamespace(n->Namespace)->AddNode(n);
      if (!stored) Die("add node: " + stored.error().text());
      nodes.push_back(*stored);
    }
  }
  return server;
}

size_t ReadyNodes(const std::vector<std::shared_ptr<zelt::Node>>& nodes) {
  size_t ready = 0;
  for (auto& n : nodes) {
    std::lock_guard lock(n->locker);
    ready += n->State.load() == zelt::kNodeAvailable && !n->ExternalAddr.empty() && n->HardwareAddr;
  }
  return ready;
}

// Each node's first ping records its endpoint, host name, internal and
// hardware address, makes it available and queues an update to its whole
// namespace; after that every ping of the runs changes nothing. Pings that
// overflow the socket meanwhile are sent again in another round.
void Prime(std::vector<SenderProcess>& senders, zelt::Server& server,
           const std::vector<std::shared_ptr<zelt::Node>>& nodes) {
  const Command prime{.port = static_cast<uint16_t>(server.UdpPort()), .prime = 1, .millis = 0};
  for (int round = 0; round < 5 && ReadyNodes(nodes) < nodes.size(); ++round) {
    RunSenders(senders, prime, [] {});
    size_t ready = 0, before = SIZE_MAX;
    // Until every node is ready, or a second passes without progress.
    for (int i = 0; i < 600 && ready < nodes.size(); ++i) {
      if (i % 100 == 0) {
        if (ready == before) break;
        before = ready;
      }
      std::this_thread::sleep_for(10ms);
      ready = ReadyNodes(nodes);
    }
  }
  if (ReadyNodes(nodes) < nodes.size()) Die("priming left nodes unavailable");
  // The priming events go out.
  for (int i = 0; i < 3000 && server.EventQueueDepth() > 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
}

struct Summary {
  std::vector<double> serverRates, bareRates, ratios, cpuRatios, serverCPU, bareCPU, serverSys, bareSys;
  uint64_t serverPings = 0;
  int64_t serverAllocations = 0;
};

void PrintRun(int pair, const char* side, const Run& r) {
  std::printf("%-4d %-7s %14.0f %10.4f %12.0f %12.0f %12.3f %14.0f\n", pair, side, r.rate, r.allocsPerPing,
              r.cpuPerPing, r.sysPerPing, r.takenShare, r.senderCPU);
}

Summary RunPairs(const Options& o, std::vector<SenderProcess>& senders, zelt::Server& server, BareReceiver& bare) {
  Summary sum;
  for (int p = 0; p < o.pairs; ++p) {
    Run srv, raw;
    auto runServer = [&] {
      srv = Measure(senders, static_cast<uint16_t>(server.UdpPort()), [&] { return server.PingsHandled(); },
                    o.warmup, o.window);
      PrintRun(p + 1, "server", srv);
    };
    auto runBare = [&] {
      raw = Measure(senders, bare.port(), [&] { return bare.received(); }, o.warmup, o.window);
      PrintRun(p + 1, "bare", raw);
    };
    udpbench::RunPair(p, o.only, runServer, runBare);
    std::fflush(stdout);
    sum.serverRates.push_back(srv.rate);
    sum.bareRates.push_back(raw.rate);
    sum.ratios.push_back(raw.rate > 0 ? srv.rate / raw.rate : 0);
    sum.cpuRatios.push_back(srv.cpuPerPing > 0 ? raw.cpuPerPing / srv.cpuPerPing : 0);
    sum.serverPings += srv.handled;
    sum.serverAllocations += srv.allocations;
    sum.serverCPU.push_back(srv.cpuPerPing);
    sum.bareCPU.push_back(raw.cpuPerPing);
    sum.serverSys.push_back(srv.sysPerPing);
    sum.bareSys.push_back(raw.sysPerPing);
  }
  return sum;
}

void PrintSummary(const Summary& s) {
  std::printf("\npair ratios (server / bare):");
  for (double r : s.ratios) std::printf(" %.3f", r);
  std::printf("\nmedian: server %.0f/s, bare %.0f/s, ratio of medians %.3f, median of pair ratios %.3f\n",
              udpbench::Median(s.serverRates), udpbench::Median(s.bareRates),
              udpbench::Median(s.serverRates) / udpbench::Median(s.bareRates), udpbench::Median(s.ratios));
  std::printf("CPU per datagram: server %.0f ns, bare %.0f ns (medians); bare/server per pair:",
              udpbench::Median(s.serverCPU), udpbench::Median(s.bareCPU));
  for (double r : s.cpuRatios) std::printf(" %.3f", r);
  std::printf("; median %.3f\n", udpbench::Median(s.cpuRatios));
  std::printf("of which in the kernel: server %.0f ns, bare %.0f ns (medians)\n", udpbench::Median(s.serverSys),
              udpbench::Median(s.bareSys));
  std::printf("server heap allocations in the measured windows: %lld for %llu pings\n",
              static_cast<long long>(s.serverAllocations), static_cast<unsigned long long>(s.serverPings));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  tav::log::Default().SetLevel(tav::log::kInfo);  // the priming pings would log lines each

  // The senders are forked before any thread exists.
  std::vector<SenderProcess> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(StartSender(s, o));
  // Per thread on Linux, and inherited by the threads made from here on: the
  // server's receive loop and the bare receiver alike.
  if (o.nice != 0 && ::setpriority(PRIO_PROCESS, 0, o.nice) != 0) Die("setpriority failed");

  std::vector<std::shared_ptr<zelt::Node>> nodes;
  auto server = StartServer(o, nodes);
  Prime(senders, *server, nodes);
  const uint64_t primed = server->PingsHandled();

  BareReceiver bare;
  std::printf("ping ingest: %d namespaces, %d senders x %d nodes, %d pings in a row per node, windows of %.1f s "
              "after %.1f s warm-up, %d pairs, receivers at nice %d%s\n",
              o.namespaces, kSenders, o.NodesPerSender(), o.burst, o.window, o.warmup, o.pairs, o.nice,
              o.raw ? ", sent through raw sockets" : "");
  std::printf("%-4s %-7s %14s %10s %12s %12s %12s %14s\n", "pair", "side", "datagrams/s", "allocs/dg", "cpu ns/dg",
              "sys ns/dg", "taken/sent", "sender ns/dg");
  const Summary sum = RunPairs(o, senders, *server, bare);
  PrintSummary(sum);

  // Still steady: no node changed state, every node kept pinging.
  size_t available = 0;
  for (auto& n : nodes) available += n->State.load() == zelt::kNodeAvailable;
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
