// Event fan-out: datagrams per second the event loop sends during one
// liveness sweep over 50 namespaces of 254 nodes, every node a bound loopback
// UDP socket (12,700 sockets), against a bare sendmmsg loop that sends the
// same number of copies of one packed event to the same sockets in the same
// order, 64 to a call as the event loop does. The two sides run in turn,
// alternating which goes first in each pair.
//
//   udp_fanout_bench [--pairs=3] [--drainers=2] [--pin=0] [--only=1|2]
//
// A sweep queues one event per node (12,700) and each goes to the 254 nodes
// of its namespace: 3,225,800 datagrams. A run is timed from the start of the
// sweep to the arrival of a sentinel sent after it: for the server an event
// about the one node of a separate namespace, queued once the sweep has
// queued its last event (events leave in queue order); for the bare loop one
// datagram sent after its last. A few drainer threads read the node sockets
// with recvmmsg and count what arrives; what the kernel dropped on full
// receive buffers is read from each socket (SO_MEMINFO) and reported apart,
// and every datagram must have arrived within the 45-second sweep period.
// The receive buffers hold a whole sweep's datagrams per socket.
//
// Besides the rate, each run reports the CPU time per datagram of the
// sending side (every thread but the drainers, from schedstat): the rate
// depends on how the scheduler shares the two CPUs with the drainers and
// with whatever else runs, the CPU time much less. --pin=1 puts the senders
// on CPU 0 and the drainers on CPU 1; the drainers then fall behind, and
// the kernel's cost per datagram changes with how far (skbs are no longer
// recycled), so it is off by default.
#include <linux/sock_diag.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr int kNamespaces = 50;
constexpr int kNodesPerNamespace = 254;
constexpr int kNodes = kNamespaces * kNodesPerNamespace;
constexpr uint64_t kDatagramsPerSweep = uint64_t{kNodes} * kNodesPerNamespace;
constexpr size_t kSendBatch = 64;  // as the server's event loop
constexpr int kDrainBatch = 64;
constexpr size_t kDrainSize = 2048;
constexpr auto kSweepPeriod = 45s;
constexpr auto kRunLimit = 60s;
constexpr char kSecret[] = "udp fan-out benchmark";

std::string NamespaceName(int k) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "ns%02d", k);
  return buf;
}

void PinThread(pthread_t t, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(t, sizeof set, &set) != 0) Die("pthread_setaffinity_np failed");
}

// Waits for one datagram on fd; false after the wait.
bool AwaitDatagram(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  uint8_t buf[2048];
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

uint32_t Meminfo(int fd, int which) {
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0) Die("SO_MEMINFO failed");
  return info[static_cast<size_t>(which)];
}

// Reads a share of the node sockets and counts datagrams.
class Drainer {
 public:
  Drainer() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ < 0) Die("epoll_create1 failed");
  }
  ~Drainer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(ep_);
  }
  void Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) Die("epoll_ctl failed");
  }
  void Start(int cpu) {
    thread_ = std::thread([this] { Loop(); });
    if (cpu >= 0) PinThread(thread_.native_handle(), cpu);
  }

  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  int tid() const { return tid_.load(); }
  Clock::time_point lastReceipt() const { return Clock::time_point(Clock::duration(last_.load())); }

  // Keeps a copy of the next datagram received.
  void WantSample() {
    ready_.store(false);
    want_.store(true);
  }
  std::vector<uint8_t> Sample() {
    if (!ready_.load()) return {};
    return sample_;
  }

 private:
  void Loop() {
    tid_.store(static_cast<int>(::gettid()));
    std::vector<uint8_t> storage(kDrainBatch * kDrainSize);
    std::array<mmsghdr, kDrainBatch> msgs{};
    std::array<iovec, kDrainBatch> iovs{};
    for (int i = 0; i < kDrainBatch; ++i) {
      iovs[i] = {storage.data() + i * kDrainSize, kDrainSize};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::array<epoll_event, 256> ready{};
    while (!stop_.load(std::memory_order_relaxed)) {
      int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 100);
      for (int e = 0; e < n; ++e) {
        for (;;) {
          int got = ::recvmmsg(ready[e].data.fd, msgs.data(), kDrainBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          received_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
          last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
          if (want_.load(std::memory_order_relaxed) && want_.exchange(false)) {
            sample_.assign(storage.data(), storage.data() + msgs[0].msg_len);
            ready_.store(true);
          }
          if (got < kDrainBatch) break;
        }
      }
    }
  }

  int ep_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> want_{false}, ready_{false};
  std::atomic<int> tid_{0};
  std::vector<uint8_t> sample_;
};

struct NodeSocket {
  int fd = -1;
  uint16_t port = 0;
};

// The bare loop: for every event of every namespace, the one packed
// datagram to each of the namespace's nodes, kSendBatch per sendmmsg.
class BareSweeper {
 public:
  BareSweeper(const std::vector<NodeSocket>& sockets, std::vector<uint8_t> datagram)
      : datagram_(std::move(datagram)), iov_{datagram_.data(), datagram_.size()} {
    fd_ = udpbench::BoundLoopbackSocket(nullptr);
    addrs_.reserve(sockets.size());
    for (const auto& s : sockets) addrs_.push_back(udpbench::Loopback(s.port));
    msgs_.resize(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs_[i].msg_hdr.msg_iov = &iov_;
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~BareSweeper() { ::close(fd_); }

  // One datagram to port after everything else.
  void Sentinel(uint16_t port) {
    sockaddr_in to = udpbench::Loopback(port);
    ::sendto(fd_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void Sweep() {
    for (int k = 0; k < kNamespaces; ++k) {
      mmsghdr* recipients = msgs_.data() + static_cast<size_t>(k) * kNodesPerNamespace;
      for (int event = 0; event < kNodesPerNamespace; ++event) {
        size_t sent = 0;
        while (sent < kNodesPerNamespace) {
          const size_t count = std::min(kSendBatch, kNodesPerNamespace - sent);
          int n = ::sendmmsg(fd_, recipients + sent, static_cast<unsigned>(count), 0);
          sent += n > 0 ? static_cast<size_t>(n) : 1;  // skip a failed one, as the server does
        }
      }
    }
  }

 private:
  std::vector<uint8_t> datagram_;
  iovec iov_;
  int fd_ = -1;
  std::vector<sockaddr_in> addrs_;
  std::vector<mmsghdr> msgs_;
};

struct Run {
  double seconds = 0;  // sweep start to the sentinel's arrival
  double rate = 0;     // datagrams per second over that time
  double lastArrival = 0;  // sweep start to the last datagram received
  uint64_t delivered = 0, dropped = 0;
  double allocsPerEvent = 0;
  double cpuPerDatagram = 0;   // process CPU ns per datagram, drainers included
  double sendCPUPerDatagram = 0;  // CPU ns per datagram of every thread but the drainers
  bool sampleOK = false;
};

// The server under test: one namespace per kNamespaces and the sentinel's,
// no sweep of its own (the benchmark runs the sweeps).
std::shared_ptr<zelt::Server> StartServer() {
  zelt::config::Config cfg = zelt::config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = kSecret;
  cfg.Timeout = "1h";  // every node stays available: no timeout lines
  for (int k = 0; k < kNamespaces; ++k) {
    cfg.Namespaces.push_back({NamespaceName(k), "10.20." + std::to_string(k) + ".1/24", ""});
  }
  cfg.Namespaces.push_back({"sentinel", "10.30.0.1/24", ""});
  auto server = std::make_shared<zelt::Server>(cfg, zelt::ServerOptions{.sweepPeriod = std::chrono::hours(1)});
  if (auto st = server->Start(tav::Cancellation::Background(), {}); !st) Die("start: " + st.error().text());
  for (int i = 0; i < 500 && server->UdpPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  if (server->UdpPort() == 0) Die("the server's UDP socket did not open");
  return server;
}

// What one queued copy of datagram costs a socket's receive buffer (its
// true size), measured on a pair of loopback sockets.
uint32_t QueuedSize(const std::vector<uint8_t>& datagram) {
  uint16_t probePort = 0;
  int probe = udpbench::BoundLoopbackSocket(&probePort);
  int probeFrom = udpbench::BoundLoopbackSocket(nullptr);
  sockaddr_in probeTo = udpbench::Loopback(probePort);
  ::sendto(probeFrom, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&probeTo), sizeof probeTo);
  std::this_thread::sleep_for(10ms);
  const uint32_t truesize = Meminfo(probe, SK_MEMINFO_RMEM_ALLOC);
  ::close(probe);
  ::close(probeFrom);
  return truesize;
}

// A node of ns: admitted, available, pinged at now, with port as its
// external address (resolved once, as the first broadcast would).
std::shared_ptr<zelt::Node> AddNode(zelt::Namespace& ns, const std::string& id, uint16_t port,
                                    std::chrono::system_clock::time_point now) {
  auto n = zelt::NewNode();
  n->ID = id;
  n->Namespace = ns.Name;
  n->Hostname = "host-" + id;
  n->Active = 1;
  auto stored = ns.AddNode(n);
  if (!stored) Die("add node: " + stored.error().text());
  {
    std::lock_guard lock(n->locker);
    n->ExternalAddr = "127.0.0.1:" + std::to_string(port);
    n->Ping = now;
  }
  n->State.store(zelt::kNodeAvailable);
  if (!n->ExternalEndpoint()) Die("node address does not resolve");
  return n;
}

// The nodes' sockets with their drainers, and the sentinel: the one node of
// its namespace, read by the main thread, whose datagram goes after a
// sweep's.
class Fanout {
 public:
  Fanout(zelt::Server& server, int drainerCount, int rcvbuf) : server_(server) {
    sockets_.resize(kNodes);
    for (int d = 0; d < drainerCount; ++d) drainers_.push_back(std::make_unique<Drainer>());
    for (int i = 0; i < kNodes; ++i) {
      sockets_[i].fd = udpbench::BoundLoopbackSocket(&sockets_[i].port, rcvbuf, true);
      drainers_[static_cast<size_t>(i % drainerCount)]->Add(sockets_[i].fd);
    }
    const auto now = std::chrono::system_clock::now();
    for (int k = 0; k < kNamespaces; ++k) {
      auto ns = server.getNamespace(NamespaceName(k));
      for (int i = 0; i < kNodesPerNamespace; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "n%02d-%03d", k, i);
        AddNode(*ns, id, sockets_[static_cast<size_t>(k * kNodesPerNamespace + i)].port, now);
      }
    }
    sentinelFd_ = udpbench::BoundLoopbackSocket(&sentinelPort_);
    sentinelNs_ = server.getNamespace("sentinel");
    sentinel_ = AddNode(*sentinelNs_, "sentinel", sentinelPort_, now);
    sentinel_->State.store(zelt::kNodeUnavailable);  // announced unavailable after each sweep
  }
  ~Fanout() {
    drainers_.clear();
    for (auto& s : sockets_) ::close(s.fd);
    ::close(sentinelFd_);
  }

  void Start(bool pin) {
    for (auto& d : drainers_) d->Start(pin ? 1 : -1);
  }
  const std::vector<NodeSocket>& Sockets() const { return sockets_; }
  uint16_t SentinelPort() const { return sentinelPort_; }
  uint32_t EffectiveRcvbuf() const { return Meminfo(sockets_[0].fd, SK_MEMINFO_RCVBUF); }

  // The sweep's own body: every namespace, nothing excluded; then the
  // sentinel's announcement.
  void ServerSweep() {
    for (const auto& [name, ns] : server_.Namespaces()) {
      if (ns != sentinelNs_) server_.issueNamespaceState(*ns, nullptr);
    }
  }
  void ServerSentinel() { server_.unavailableNamespaceNode(*sentinelNs_, *sentinel_); }

  // Runs sweep, then sentinelSend, and waits for the datagrams.
  template <class Sweep, class SentinelSend>
  Run Measure(Sweep&& sweep, SentinelSend&& sentinelSend) {
    Run run;
    const uint64_t received0 = totalReceived();
    const uint64_t dropped0 = totalDropped();
    drainers_[0]->WantSample();
    const auto threads0 = udpbench::ThreadCPU();
    const int64_t allocs0 = udpbench::Allocations();
    const auto cpu0 = udpbench::ProcessCPU();
    const auto t0 = Clock::now();
    sweep();
    sentinelSend();
    if (!AwaitDatagram(sentinelFd_, std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit))) {
      Die("the sentinel did not arrive");
    }
    const auto sent = Clock::now();
    awaitRest(t0, received0);
    Clock::time_point end = t0;
    for (const auto& d : drainers_) end = std::max(end, d->lastReceipt());
    const int64_t allocs1 = udpbench::Allocations();
    const auto cpu1 = udpbench::ProcessCPU();
    const auto threads1 = udpbench::ThreadCPU();
    run.sendCPUPerDatagram = static_cast<double>(sendingCPU(threads0, threads1)) / kDatagramsPerSweep;
    run.delivered = totalReceived() - received0;
    run.dropped = totalDropped() - dropped0;
    run.seconds = std::chrono::duration<double>(sent - t0).count();
    run.lastArrival = std::chrono::duration<double>(end - t0).count();
    run.rate = static_cast<double>(kDatagramsPerSweep) / run.seconds;
    run.allocsPerEvent = static_cast<double>(allocs1 - allocs0) / kNodes;
    run.cpuPerDatagram = static_cast<double>((cpu1 - cpu0).count()) / static_cast<double>(kDatagramsPerSweep);
    run.sampleOK = sampleIsUpdate();
    std::this_thread::sleep_for(500ms);
    return run;
  }

 private:
  uint64_t totalDropped() const {
    uint64_t sum = 0;
    for (const auto& s : sockets_) sum += Meminfo(s.fd, SK_MEMINFO_DROPS);
    return sum;
  }
  uint64_t totalReceived() const {
    uint64_t sum = 0;
    for (const auto& d : drainers_) sum += d->received();
    return sum;
  }
  // Waits for the rest: everything arrived, or nothing more for a second.
  void awaitRest(Clock::time_point t0, uint64_t received0) const {
    uint64_t seen = 0;
    auto lastProgress = Clock::now();
    while (Clock::now() - t0 < kRunLimit) {
      const uint64_t r = totalReceived() - received0;
      if (r >= kDatagramsPerSweep) break;
      if (r != seen) {
        seen = r;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > 1s) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // The sending side's CPU: the sweep's producer and the event loop, or the
  // bare loop; the server's idle threads add nothing.
  template <class Threads>
  uint64_t sendingCPU(const Threads& before, const Threads& after) const {
    uint64_t sendCPU = 0;
    for (const auto& [tid, ns] : after) {
      bool drainer = false;
      for (const auto& d : drainers_) drainer = drainer || d->tid() == tid;
      auto was = before.find(tid);
      if (!drainer) sendCPU += ns - (was == before.end() ? 0 : was->second);
    }
    return sendCPU;
  }
  // Whether the sampled datagram reads as an available node's update.
  bool sampleIsUpdate() const {
    std::vector<uint8_t> sample = drainers_[0]->Sample();
    auto m = zelt::UnpackMessage(server_.SecretKey(), std::span<uint8_t>(sample));
    if (!m) return false;
    auto* e = std::get_if<zelt::EventMessage>(&*m);
    return e != nullptr && e->Action == "update" && e->NodeValue && e->NodeValue->State == zelt::kNodeAvailable;
  }

  zelt::Server& server_;
  std::vector<NodeSocket> sockets_;
  std::vector<std::unique_ptr<Drainer>> drainers_;
  int sentinelFd_ = -1;
  uint16_t sentinelPort_ = 0;
  std::shared_ptr<zelt::Namespace> sentinelNs_;
  std::shared_ptr<zelt::Node> sentinel_;
};

void PrintRun(int p, const char* side, const Run& r) {
  std::printf("%-4d %-7s %8.3f %12.0f %8.3f %10llu %8llu %10.2f %13.0f %12.0f %7s\n", p, side, r.seconds, r.rate,
              r.lastArrival, static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.dropped),
              r.allocsPerEvent, r.sendCPUPerDatagram, r.cpuPerDatagram, r.sampleOK ? "ok" : "BAD");
  std::fflush(stdout);
}

// The pairs' figures, gathered for the summary.
struct Summary {
  std::vector<double> serverRates, bareRates, ratios, cpuRatios, serverSeconds;
  uint64_t serverDropped = 0, bareDropped = 0;
  bool allInPeriod = true;

  void Add(const Run& srv, const Run& raw) {
    serverRates.push_back(srv.rate);
    bareRates.push_back(raw.rate);
    ratios.push_back(srv.rate / raw.rate);
    cpuRatios.push_back(raw.sendCPUPerDatagram / srv.sendCPUPerDatagram);
    serverSeconds.push_back(srv.seconds);
    serverDropped += srv.dropped;
    bareDropped += raw.dropped;
    allInPeriod = allInPeriod && srv.delivered == kDatagramsPerSweep &&
                  srv.lastArrival < std::chrono::duration<double>(kSweepPeriod).count();
  }

  void Print() const {
    std::printf("\npair ratios (server / bare):");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\nmedian: server %.0f/s, bare %.0f/s, ratio of medians %.3f, median of pair ratios %.3f\n",
                udpbench::Median(serverRates), udpbench::Median(bareRates),
                udpbench::Median(serverRates) / udpbench::Median(bareRates), udpbench::Median(ratios));
    std::printf("sending CPU per datagram: bare/server per pair:");
    for (double r : cpuRatios) std::printf(" %.3f", r);
    std::printf("; median %.3f\n", udpbench::Median(cpuRatios));
    std::printf("server sweep: median %.2f s; every datagram delivered within %lld s in every run: %s\n",
                udpbench::Median(serverSeconds), static_cast<long long>(kSweepPeriod.count()),
                allInPeriod ? "yes" : "no");
    std::printf("dropped on full receive buffers: server runs %llu, bare runs %llu\n",
                static_cast<unsigned long long>(serverDropped), static_cast<unsigned long long>(bareDropped));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = static_cast<int>(udpbench::Flag(argc, argv, "pairs", 3));
  const int drainerCount = static_cast<int>(udpbench::Flag(argc, argv, "drainers", 2));
  const bool pin = udpbench::Flag(argc, argv, "pin", 0) != 0;
  // For profiling: --only=1 runs the server side alone, --only=2 the bare side.
  const int only = static_cast<int>(udpbench::Flag(argc, argv, "only", 0));
  tav::log::Default().SetLevel(tav::log::kInfo);
  if (!udpbench::RaiseFileLimit(kNodes + 256)) Die("RLIMIT_NOFILE cannot be raised to " + std::to_string(kNodes + 256));
  // The server's threads inherit the main thread's CPU.
  if (pin) PinThread(pthread_self(), 0);
  auto server = StartServer();

  // One representative event, as the sweep builds them; the bare loop sends
  // it and its size fixes the receive buffers: what one queued datagram
  // costs, times the 254 datagrams a socket gets in one sweep. The kernel
  // doubles the figure, which leaves as much again for slack.
  auto packed = zelt::PackMessage(
      server->SecretKey(),
      zelt::EventMessage{"update", "ns00",
                         zelt::NodeValue{"n00-000", "10.20.0.1", "127.0.0.1:40000", zelt::kNodeAvailable, std::nullopt}});
  if (!packed) Die("pack: " + packed.error().text());
  const uint32_t truesize = QueuedSize(*packed);
  auto fanout = std::make_unique<Fanout>(*server, drainerCount, static_cast<int>(truesize) * kNodesPerNamespace);
  fanout->Start(pin);
  BareSweeper bare(fanout->Sockets(), *packed);

  std::printf("event fan-out: %d namespaces x %d nodes, %llu datagrams of %zu bytes per sweep, %d drainers\n",
              kNamespaces, kNodesPerNamespace, static_cast<unsigned long long>(kDatagramsPerSweep), packed->size(),
              drainerCount);
  std::printf("receive buffer per node socket: %u bytes (%u bytes per datagram queued), %d pairs\n",
              fanout->EffectiveRcvbuf(), truesize, pairs);
  std::printf("senders on CPU 0, drainers on CPU 1: %s\n", pin ? "yes" : "no");
  std::printf("%-4s %-7s %8s %12s %8s %10s %8s %10s %13s %12s %7s\n", "pair", "side", "seconds", "datagrams/s",
              "last in", "delivered", "dropped", "allocs/ev", "send ns/dg", "all ns/dg", "sample");
  Summary summary;
  for (int p = 0; p < pairs; ++p) {
    Run srv, raw;
    auto runServer = [&] {
      srv = fanout->Measure([&] { fanout->ServerSweep(); }, [&] { fanout->ServerSentinel(); });
      PrintRun(p + 1, "server", srv);
    };
    auto runBare = [&] {
      raw = fanout->Measure([&] { bare.Sweep(); }, [&] { bare.Sentinel(fanout->SentinelPort()); });
      PrintRun(p + 1, "bare", raw);
    };
    udpbench::RunPair(p, only, runServer, runBare);
    summary.Add(srv, raw);
  }
  summary.Print();
  fanout.reset();
  server->Stop();
  return 0;
}
