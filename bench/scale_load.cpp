// Load generator of bench/scale_bench.sh: N namespaces of 254 nodes each
// against a running server on loopback, every node with a UDP socket of its
// own. Nodes register over HTTP, are admitted over one command connection,
// then ping every interval, all pings spread evenly over it; a few threads
// serve every socket with epoll and recvmmsg.
//
//   scale_load --http-port P --udp-port U --secret S --namespaces N
//              [--threads 2] [--interval 10] [--sweeps 2] [--probe-every 9]
//              [--rcvbuf 1048576] [--mode run|restart]
//              [--restart-file F] [--timeline F] [--settle S]
//
// run: measures between two ends of sweeps (K = --sweeps sweeps inside) and
// prints "HEADER ..." and "ROW ..." (comma separated). Meanwhile one node at
// a time moves to a new socket ("probes"), and the time until every peer of
// its namespace has received its new endpoint is taken.
//
// restart: sets up, waits until the store holds every node, prints
// "RESTART_READY" and waits for F to appear, holding the wall-clock time (ns)
// at which the new server was started; then times the recovery: every node
// available again, and every node having heard of every other as available.
// Prints "RESTART ..." (key=value); the samples go to --timeline. When
// another server process answers (a standby took over: takeover_s), its
// count of available nodes is watched anew; the watch lasts at least
// --settle s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tav/entry/cli/frame.h"
#include "zelt/message.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace cli = tav::entry::cli;

constexpr int kNodesPerNamespace = 254;  // a /24 without network and broadcast
constexpr size_t kEventQueueSize = 128;  // the server's event queue

int64_t WallNs();

struct Options {
  int httpPort = 0;
  int udpPort = 0;
  std::string secret;
  int namespaces = 10;
  int threads = 2;
  double interval = 10;
  int sweeps = 2;
  double probeEvery = 9;
  int rcvbuf = 1 << 20;
  std::string mode = "run";
  std::string restartFile;
  double settle = 0;  // restart: watch at least this long (a takeover may come late)
  std::string timeline;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scale_load: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int DialTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A kept-alive HTTP connection, dialled again after any failure (the
// server may be restarting).
class Http {
 public:
  explicit Http(int port) : port_(port) {}
  ~Http() { Close(); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The body of the answer to request, or nothing.
  std::optional<std::string> Send(const std::string& request) {
    if (fd_ < 0 && (fd_ = DialTcp(port_)) < 0) return std::nullopt;
    if (!WriteAll(fd_, request)) return Fail();
    in_.clear();
    for (char buf[65536];;) {
      if (auto body = TakeBody()) return body;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return Fail();
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  std::optional<std::string> Get(const std::string& path) {
    return Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::optional<std::string> Post(const std::string& path, const std::string& body) {
    return Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  std::optional<std::string> TakeBody() {
    size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    size_t cl = in_.find("Content-Length: ");
    if (cl == std::string::npos || cl > head) return std::nullopt;
    size_t len = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
    if (in_.size() < head + 4 + len) return std::nullopt;
    return in_.substr(head + 4, len);
  }
  std::optional<std::string> Fail() {
    Close();
    return std::nullopt;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int port_;
  int fd_ = -1;
  std::string in_;
};

// The sum of the samples of the family `name` whose labels contain `with`.
double Sample(const std::string& text, std::string_view name, std::string_view with = "") {
  double sum = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.compare(0, name.size(), name) != 0) continue;
    if (line.size() <= name.size() || (line[name.size()] != ' ' && line[name.size()] != '{')) continue;
    size_t valueAt = line[name.size()] == '{' ? line.find('}') + 1 : name.size();
    if (!with.empty() && line.substr(0, valueAt).find(with) == std::string::npos) continue;
    sum += std::strtod(line.c_str() + valueAt, nullptr);
  }
  return sum;
}

// One operator connection of the command service.
class Operator {
 public:
  explicit Operator(int port) : fd_(DialTcp(port)) {
    if (fd_ < 0) Die("command connection refused");
  }
  ~Operator() { close(fd_); }
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // The reply's error text, empty on success.
  std::string Run(const std::string& line) {
    seq_ = static_cast<uint16_t>(seq_ == 65535 ? 1 : seq_ + 1);
    if (!cli::writeFrame(fd_, cli::newFrame(cli::FrameCommand, cli::FlagLast, seq_, 0, line))) return "write failed";
    std::string error;
    for (;;) {
      auto f = cli::readFrame(fd_);
      if (!f) return "read failed: " + f.error().text();
      error += f->Error;
      if (f->Flag == cli::FlagLast) return error;
    }
  }

 private:
  int fd_;
  uint16_t seq_ = 0;
};

// A node: its socket (replaced when it moves), its fixed ping and what the
// receive side tracks for it.
struct Node {
  std::atomic<int> fd{-1};
  uint32_t ns = 0;
  uint16_t index = 0;  // within its namespace
  std::string id;
  std::vector<uint8_t> ping;
  uint32_t probeSeen = 0;      // the last probe whose endpoint it received
  std::vector<uint8_t> heard;  // restart: peers heard of as available
};

// One endpoint change: published by the main thread, carried out by the
// owning worker, watched by every worker.
struct Probe {
  uint32_t node = 0;
  char address[32] = {};  // the new socket's, "127.0.0.1:port"
  std::atomic<int64_t> sentNs{0};  // steady clock, when its first ping left
  std::atomic<int> peersSeen{0};
  std::atomic<int64_t> doneNs{0};  // steady clock, when the last peer got it
};

int NodeSocket(int rcvbuf, std::string* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(std::string("bind: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (address != nullptr) *address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

// Raises both limits on descriptors: the hard one needs privilege.
void RaiseFileLimit(rlim_t n) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= n) return;
  r.rlim_cur = n;
  r.rlim_max = std::max(r.rlim_max, n);
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) Die("cannot raise RLIMIT_NOFILE to " + std::to_string(n));
}

std::string NamespaceName(uint32_t ns) { return "scale" + std::to_string(ns); }

// What one worker counts; the main thread reads it while it runs.
struct WorkerCounters {
  std::atomic<uint64_t> pingsSent{0};
  std::atomic<uint64_t> eventsReceived{0};
  std::atomic<uint64_t> undecodable{0};
  std::atomic<int> moveRequest{-1};  // a probe index for this worker to carry out
};

constexpr int kMaxWorkers = 16;
constexpr int kMaxProbes = 1024;
// A process holds at most this many node sockets: the hard limit on
// descriptors is commonly 20,000 and only privilege raises it.
constexpr size_t kSocketsPerProcess = 16000;

// What the worker processes and the main one share, in shared memory
// (lock-free atomics work across processes).
struct Board {
  WorkerCounters workers[kMaxWorkers];
  Probe probes[kMaxProbes];
  std::atomic<int> probeCount{0};
  std::atomic<int> probe{-1};      // index into probes of the one being watched
  std::atomic<bool> heard{false};  // restart: decode every event into Node::heard
  std::atomic<uint64_t> heardPairs{0};
  std::atomic<uint64_t> deletes{0};  // restart: "delete" events, every node pinging on
  std::atomic<int64_t> firstEventNs{0};
  // restart: wall-clock time of the first event after it
  std::atomic<bool> stop{false};
};

// The run's nodes and settings; each worker process has its own copy.
struct Shared {
  Options o;
  std::vector<uint8_t> key;
  std::unique_ptr<Node[]> nodes;
  size_t total = 0;
  int workers = 2;    // worker threads over all processes
  int processes = 1;  // worker processes
  Board* board = nullptr;
  Clock::time_point pingStart;
  std::vector<pid_t> children;  // the worker processes, in the main one
};


// Serves a share of the nodes: sends their pings on schedule and reads
// whatever the server sends them.
class Worker {
 public:
  Worker(Shared& s, int index)
      : counters(s.board->workers[index]), s_(s), ep_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < kBatch; ++i) {
      iovs_[i] = {bufs_[i], sizeof bufs_[i]};
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Worker() { close(ep_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Takes node g, pinged at offset seconds into every interval, and gives
  // it its socket.
  void Add(uint32_t g, double offset) {
    order_.push_back({offset, g});
    Node& n = s_.nodes[g];
    n.fd.store(NodeSocket(s_.o.rcvbuf, nullptr));
    if (s_.o.mode == "restart") n.heard.assign(kNodesPerNamespace, 0);
    Watch(g, n.fd.load());
  }
  void Run() {
    std::sort(order_.begin(), order_.end());
    std::vector<epoll_event> ready(512);
    while (!s_.board->stop.load(std::memory_order_relaxed)) {
      if (int p = counters.moveRequest.exchange(-1); p >= 0) Move(p);
      const int wait = SendDuePings();
      const int n = epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), wait);
      for (int i = 0; i < n; ++i) Drain(static_cast<uint32_t>(ready[i].data.u64 >> 32), static_cast<int>(ready[i].data.u64));
    }
  }

  WorkerCounters& counters;

 private:
  static constexpr int kBatch = 64;

  void Watch(uint32_t g, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint64_t{g} << 32 | static_cast<uint32_t>(fd);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Die(std::string("epoll_ctl: ") + std::strerror(errno));
  }

  // Sends every ping that is due; the milliseconds until the next one.
  int SendDuePings() {
    if (order_.empty()) return 50;
    const sockaddr_in to = Loopback(s_.o.udpPort);
    for (;;) {
      const auto due = s_.pingStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                          static_cast<double>(round_) * s_.o.interval + order_[cursor_].first));
      const auto now = Clock::now();
      if (due > now) return static_cast<int>(std::min<int64_t>(50, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
      const Node& n = s_.nodes[order_[cursor_].second];
      if (sendto(n.fd.load(), n.ping.data(), n.ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        counters.pingsSent.fetch_add(1, std::memory_order_relaxed);
      }
      if (++cursor_ == order_.size()) {
        cursor_ = 0;
        ++round_;
      }
    }
  }

  void Drain(uint32_t g, int fd) {
    Node& n = s_.nodes[g];
    for (;;) {
      const int got = recvmmsg(fd, msgs_, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      counters.eventsReceived.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      const int p = s_.board->probe.load(std::memory_order_acquire);
      const bool watched = s_.board->heard.load(std::memory_order_relaxed) ||
                           (p >= 0 && s_.nodes[s_.board->probes[p].node].ns == n.ns);
      for (int i = 0; watched && i < got; ++i) Decode(n, p, std::span<uint8_t>(bufs_[i], msgs_[i].msg_len));
      if (got < kBatch) return;
    }
  }

  void Decode(Node& n, int p, std::span<uint8_t> datagram) {
    if (!zelt::UnpackMessage(s_.key, datagram, message_)) {
      counters.undecodable.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const auto* e = std::get_if<zelt::EventMessage>(&message_);
    if (e != nullptr && s_.board->heard.load(std::memory_order_relaxed)) {
      int64_t none = 0;
      s_.board->firstEventNs.compare_exchange_strong(none, WallNs(), std::memory_order_relaxed);
      if (e->Action == "delete") s_.board->deletes.fetch_add(1, std::memory_order_relaxed);
    }
    if (e == nullptr || !e->NodeValue || e->Action != "update") return;
    const zelt::NodeValue& v = *e->NodeValue;
    if (p >= 0 && n.probeSeen != static_cast<uint32_t>(p + 1)) {
      Probe& pr = s_.board->probes[p];
      const Node& mover = s_.nodes[pr.node];
      if (v.ID == mover.id && v.Address == pr.address && e->Namespace == NamespaceName(n.ns)) {
        n.probeSeen = static_cast<uint32_t>(p + 1);
        if (&n != &mover && pr.peersSeen.fetch_add(1) + 1 == kNodesPerNamespace - 1) {
          pr.doneNs.store(Clock::now().time_since_epoch().count());
        }
      }
    }
    if (s_.board->heard.load(std::memory_order_relaxed) && v.State == zelt::kNodeAvailable && v.ID.size() > 1) {
      const size_t about = std::strtoul(v.ID.c_str() + 1, nullptr, 10);
      if (about < n.heard.size() && n.heard[about] == 0) {
        n.heard[about] = 1;
        s_.board->heardPairs.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // The node of probe p leaves its socket for a new one and pings from it.
  void Move(int p) {
    Probe& pr = s_.board->probes[p];
    Node& n = s_.nodes[pr.node];
    std::string address;
    const int fresh = NodeSocket(s_.o.rcvbuf, &address);
    std::snprintf(pr.address, sizeof pr.address, "%s", address.c_str());
    Watch(pr.node, fresh);
    const int old = n.fd.exchange(fresh);
    // Kept open until the end: a number closed now could come back in
    // another thread's batch of ready sockets.
    epoll_ctl(ep_, EPOLL_CTL_DEL, old, nullptr);
    retired_.push_back(old);
    s_.board->probe.store(p, std::memory_order_release);
    const sockaddr_in to = Loopback(s_.o.udpPort);
    pr.sentNs.store(Clock::now().time_since_epoch().count());
    if (sendto(fresh, n.ping.data(), n.ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
      counters.pingsSent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Shared& s_;
  int ep_;
  std::vector<std::pair<double, uint32_t>> order_;  // (offset in the interval, node)
  size_t cursor_ = 0;
  uint64_t round_ = 0;
  std::vector<int> retired_;
  zelt::Message message_;  // reused: decoding allocates little
  mmsghdr msgs_[kBatch]{};
  iovec iovs_[kBatch]{};
  uint8_t bufs_[kBatch][512]{};
};

// What is read at each end of a measured window.
struct Snapshot {
  Clock::time_point at;
  double cpu = 0, rss = 0, eventsSent = 0, pingsHandled = 0, sweeps = 0, sweepSum = 0, queueDepth = 0;
  double available = 0, storePending = 0, started = 0;
  uint64_t pingsSent = 0, eventsReceived = 0, undecodable = 0, rcvbufErrors = 0;
  double ownCpu = 0;
};

// The RcvbufErrors of UDP, machine-wide: datagrams dropped for want of
// room in the receiving socket.
uint64_t UdpRcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (names.empty()) {
      names = w;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < w.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::strtoull(w[i].c_str(), nullptr, 10);
    }
  }
  return 0;
}

// User plus system CPU seconds of another process.
double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Take(Http& http, const Shared& s, Snapshot& out) {
  // Figures without a worker's nodes would be wrong, not just short.
  for (pid_t pid : s.children) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) Die("a worker process ended");
  }
  auto text = http.Get("/metrics");
  if (!text) return false;
  out.at = Clock::now();
  out.cpu = Sample(*text, "process_cpu_seconds_total");
  out.rss = Sample(*text, "process_resident_memory_bytes");
  out.eventsSent = Sample(*text, "zelt_events_sent_total");
  out.pingsHandled = Sample(*text, "zelt_udp_pings_handled_total");
  out.sweeps = Sample(*text, "zelt_sweep_duration_seconds_count");
  out.sweepSum = Sample(*text, "zelt_sweep_duration_seconds_sum");
  out.queueDepth = Sample(*text, "zelt_event_queue_depth");
  out.available = Sample(*text, "zelt_nodes", "state=\"available\"");
  out.storePending = Sample(*text, "zelt_store_writer_queue_depth");
  out.started = Sample(*text, "process_start_time_seconds");
  out.pingsSent = out.eventsReceived = out.undecodable = 0;
  for (int w = 0; w < s.workers; ++w) {
    out.pingsSent += s.board->workers[w].pingsSent.load();
    out.eventsReceived += s.board->workers[w].eventsReceived.load();
    out.undecodable += s.board->workers[w].undecodable.load();
  }
  out.rcvbufErrors = UdpRcvbufErrors();
  out.ownCpu = OwnCpu();
  for (pid_t pid : s.children) out.ownCpu += ProcessCpu(pid);
  return true;
}

// Makes every node: its socket and its ping, registered and admitted one
// after the other as an operator would; the seconds it took.
double SetUp(Shared& s) {
  const auto began = Clock::now();
  Http http(s.o.httpPort);
  Operator op(s.o.httpPort);
  for (size_t g = 0; g < s.total; ++g) {
    Node& n = s.nodes[g];
    n.ns = static_cast<uint32_t>(g / kNodesPerNamespace);
    n.index = static_cast<uint16_t>(g % kNodesPerNamespace);
    char id[8];
    std::snprintf(id, sizeof id, "n%u", unsigned{n.index});
    n.id = std::string(id);
    auto ping = zelt::PackMessage(s.key, zelt::PingMessage{.ID = n.id, .Namespace = NamespaceName(n.ns)});
    if (!ping) Die("pack ping: " + ping.error().text());
    n.ping = std::move(*ping);
    if (n.index == 0) {
      if (auto e = op.Run("use " + NamespaceName(n.ns)); !e.empty()) Die("use: " + e);
    }
    const std::string body = R"({"id":")" + n.id + R"(","hostname":"h)" + std::to_string(g) + "\"}";
    auto answer = http.Post("/namespace/" + NamespaceName(n.ns) + "/register", body);
    if (!answer || answer->rfind("{\"code\":0,", 0) != 0) Die("register " + n.id + ": " + answer.value_or("no answer"));
    if (auto e = op.Run("node active " + n.id); !e.empty()) Die("node active " + n.id + ": " + e);
  }
  return Seconds(Clock::now() - began);
}

// The worker threads of one process: its nodes, their sockets, their
// pings; runs until the board says stop.
[[noreturn]] void RunWorkerProcess(Shared& s, int process) {
  const int first = process * s.workers / s.processes, last = (process + 1) * s.workers / s.processes;
  RaiseFileLimit(s.total / static_cast<size_t>(s.processes) + 1024);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = first; w < last; ++w) workers.push_back(std::make_unique<Worker>(s, w));
  const size_t namespaces = static_cast<size_t>(s.o.namespaces);
  for (size_t g = 0; g < s.total; ++g) {
    const size_t position = (g % kNodesPerNamespace) * namespaces + g / kNodesPerNamespace;
    const int w = static_cast<int>(position % static_cast<size_t>(s.workers));
    if (w < first || w >= last) continue;
    const double offset = static_cast<double>(position) * s.o.interval / static_cast<double>(s.total);
    workers[static_cast<size_t>(w - first)]->Add(static_cast<uint32_t>(g), offset);
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

// Hands the nodes to the workers, spread over the ping interval so that
// consecutive pings come from different namespaces, in as many processes as
// the limit on descriptors asks for.
void StartWorkers(Shared& s) {
  s.pingStart = Clock::now() + 2s;  // the sockets are made meanwhile
  std::fflush(stdout);
  for (int p = 0; p < s.processes; ++p) {
    const pid_t pid = fork();
    if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) RunWorkerProcess(s, p);
    s.children.push_back(pid);
  }
}

void StopWorkers(Shared& s) {
  s.board->stop.store(true);
  for (pid_t pid : s.children) waitpid(pid, nullptr, 0);
}

// Waits for the end of a sweep after `after` sweeps, and for what it sent to
// arrive: the event queue empty and nothing received for 300 ms.
std::optional<Snapshot> SweepEnd(Http& http, const Shared& s, double after,
                                 Clock::time_point deadline) {
  Snapshot now;
  while (Clock::now() < deadline) {
    if (Take(http, s, now) && now.sweeps > after) break;
    std::this_thread::sleep_for(500ms);
  }
  if (now.sweeps <= after) return std::nullopt;
  for (uint64_t last = ~0ull; Clock::now() < deadline; std::this_thread::sleep_for(300ms)) {
    if (!Take(http, s, now)) continue;
    if (now.queueDepth == 0 && now.eventsReceived == last) return now;
    last = now.eventsReceived;
  }
  return std::nullopt;
}

// Probes one after another while the window lasts.
class Prober {
 public:
  explicit Prober(Shared& s) : s_(s) {}

  // Starts the next probe when none is pending and its time has come;
  // records a pending one that completed or timed out.
  void Step(bool mayStart) {
    const auto now = Clock::now();
    if (pending_ >= 0) {
      Probe& pr = s_.board->probes[pending_];
      const int64_t done = pr.doneNs.load();
      const int64_t sent = pr.sentNs.load();
      if (done != 0 && sent != 0) {
        latenciesMs_.push_back(static_cast<double>(done - sent) / 1e6);
      } else if (now - startedAt_ < 50s) {
        return;
      } else {
        ++incomplete_;
      }
      pending_ = -1;
      next_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.o.probeEvery));
    }
    if (mayStart && now >= next_) Start();
  }
  void Begin(Clock::time_point first) { next_ = first; }
  bool Pending() const { return pending_ >= 0; }
  int Started() const { return s_.board->probeCount.load(); }
  int Incomplete() const { return incomplete_; }
  std::vector<double> LatenciesMs() const { return latenciesMs_; }

 private:
  void Start() {
    const int i = s_.board->probeCount.load();
    if (i == kMaxProbes) return;
    const size_t ns = (static_cast<size_t>(i) * 7) % static_cast<size_t>(s_.o.namespaces);
    Probe& pr = s_.board->probes[i];
    pr.node = static_cast<uint32_t>(ns * kNodesPerNamespace + (static_cast<size_t>(i) * 37 + 11) % kNodesPerNamespace);
    s_.board->probeCount.store(i + 1);
    pending_ = i;
    startedAt_ = Clock::now();
    s_.board->workers[OwnerOf(pr.node)].moveRequest.store(i);
  }
  size_t OwnerOf(uint32_t g) const {
    const size_t position = (g % kNodesPerNamespace) * static_cast<size_t>(s_.o.namespaces) + g / kNodesPerNamespace;
    return position % static_cast<size_t>(s_.workers);
  }

  Shared& s_;
  int pending_ = -1;
  int incomplete_ = 0;
  Clock::time_point startedAt_, next_;
  std::vector<double> latenciesMs_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void PrintRow(const Shared& s, double setup, const Snapshot& base, const Snapshot& a, const Snapshot& b,
              const Prober& prober) {
  const double wall = Seconds(b.at - a.at);
  const double sweeps = b.sweeps - a.sweeps;
  const double perSweep = static_cast<double>(s.total) * kNodesPerNamespace;
  const double expected = sweeps * perSweep + prober.Started() * kNodesPerNamespace;
  const double received = static_cast<double>(b.eventsReceived - a.eventsReceived);
  const auto lat = prober.LatenciesMs();
  std::printf(
      "HEADER namespaces,nodes,setup_s,window_s,server_cpu_pct_core,rss_mib,rss_bytes_per_node,sweeps,sweep_s,"
      "events_expected,events_sent,events_received,events_lost,lost_per_sweep,pings_sent,pings_handled,probes,"
      "update_all_peers_ms_p50,update_all_peers_ms_max,probes_incomplete,udp_rcvbuf_errors,undecodable,"
      "load_cpu_pct_core,loadavg1\n");
  std::printf("ROW %d,%zu,%.1f,%.1f,%.1f,%.1f,%.0f,%.0f,%.3f,%.0f,%.0f,%.0f,%.0f,%.0f,%llu,%.0f,%d,%.1f,%.1f,%d,%llu,%llu,%.1f,%.2f\n",
              s.o.namespaces, s.total, setup, wall, 100 * (b.cpu - a.cpu) / wall, b.rss / 1048576,
              (b.rss - base.rss) / static_cast<double>(s.total), sweeps,
              sweeps > 0 ? (b.sweepSum - a.sweepSum) / sweeps : -1, expected, b.eventsSent - a.eventsSent, received,
              expected - received, sweeps > 0 ? (expected - received) / sweeps : -1,
              static_cast<unsigned long long>(b.pingsSent - a.pingsSent), b.pingsHandled - a.pingsHandled,
              prober.Started(), Percentile(lat, 0.5), Percentile(lat, 1.0), prober.Incomplete(),
              static_cast<unsigned long long>(b.rcvbufErrors - a.rcvbufErrors),
              static_cast<unsigned long long>(b.undecodable - a.undecodable), 100 * (b.ownCpu - a.ownCpu) / wall,
              LoadAverage());
  std::fflush(stdout);
}

// Warm-up until every node has pinged and a sweep has ended after that;
// then the window of --sweeps sweeps, probing all along.
int RunWindow(Shared& s, double setup, const Snapshot& base) {
  Http http(s.o.httpPort);
  // A sweep starts 45 s after the end of the one before; a slow one takes
  // long too.
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(s.o.interval + 110.0 * (s.o.sweeps + 1)));
  std::this_thread::sleep_for(std::chrono::duration<double>(s.o.interval + 1));
  Snapshot now;
  if (!Take(http, s, now)) Die("no metrics");
  auto a = SweepEnd(http, s, now.sweeps, limit);
  if (!a) Die("no sweep ended within the warm-up");
  Prober prober(s);
  prober.Begin(a->at + 3s);
  double seen = a->sweeps;
  while (seen < a->sweeps + s.o.sweeps && Clock::now() < limit) {
    prober.Step(true);
    std::this_thread::sleep_for(100ms);
    if (Take(http, s, now)) seen = now.sweeps;
  }
  // A probe still pending is waited for: its events belong to the window.
  while (prober.Pending() && Clock::now() < limit) {
    prober.Step(false);
    std::this_thread::sleep_for(100ms);
  }
  auto b = SweepEnd(http, s, seen - 1, limit);
  if (!b) Die("the window did not end with a sweep");
  PrintRow(s, setup, base, *a, *b, prober);
  return 0;
}

// The receive queue (bytes) and drop count of the server's UDP socket, from
// /proc/net/udp.
std::pair<long, long> ServerSocket(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string sl, addr, rem, st, queues, last;
    if (!(w >> sl >> addr >> rem >> st >> queues) || addr != local) continue;
    for (std::string word; w >> word;) last = word;
    const size_t colon = queues.find(':');
    return {std::strtol(queues.c_str() + colon + 1, nullptr, 16), std::strtol(last.c_str(), nullptr, 10)};
  }
  return {-1, -1};
}

int64_t WallNs() { return std::chrono::system_clock::now().time_since_epoch().count(); }

// Waits for the file naming when the new server started; that time.
int64_t AwaitRestart(const std::string& file) {
  for (auto until = Clock::now() + 300s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(file);
    int64_t ns = 0;
    if (in >> ns && ns > 0) return ns;
  }
  Die("no restart within 300 s");
}

// What the recovery after a restart showed.
struct Recovery {
  double listenS = -1, availableS = -1, heardS = -1;
  double queueFullS = 0, queueFullFirstS = -1, queueFullLastS = -1;
  long maxRxQueue = 0, drops = 0;
  double maxLag = 0;
  double firstEventS = -1;
  double takeoverS = -1;  // the first answer of another server process
};

void Observe(const Snapshot& snap, bool ok, double t, const Shared& s, uint64_t pingsSince, Recovery& r) {
  if (!ok) return;
  if (r.listenS < 0) r.listenS = t;
  if (r.availableS < 0 && snap.available >= static_cast<double>(s.total)) r.availableS = t;
  if (snap.queueDepth >= static_cast<double>(kEventQueueSize) - 1) {
    if (r.queueFullFirstS < 0) r.queueFullFirstS = t;
    r.queueFullLastS = t;
  }
  r.maxLag = std::max(r.maxLag, static_cast<double>(pingsSince) - snap.pingsHandled);
}

// Waits until every node is available and the store has taken every write.
void AwaitStored(Shared& s) {
  Http http(s.o.httpPort);
  std::this_thread::sleep_for(std::chrono::duration<double>(s.o.interval + 1));
  Snapshot now;
  for (auto until = Clock::now() + 180s; Clock::now() < until; std::this_thread::sleep_for(500ms)) {
    if (Take(http, s, now) && now.available >= static_cast<double>(s.total) && now.storePending == 0) return;
  }
  Die("nodes not all available and stored within 180 s");
}

void PrintRecovery(const Shared& s, const Recovery& r) {
  std::printf(
      "RESTART nodes=%zu listen_s=%.2f all_available_s=%.2f all_heard_s=%.2f queue_full_s=%.2f "
      "queue_full_from_s=%.2f queue_full_until_s=%.2f max_ping_backlog=%.0f max_socket_queue_bytes=%ld "
      "socket_drops=%ld loadavg1=%.2f deletes=%llu first_event_s=%.2f takeover_s=%.2f\n",
      s.total, r.listenS, r.availableS, r.heardS, r.queueFullS, r.queueFullFirstS, r.queueFullLastS, r.maxLag,
      r.maxRxQueue, r.drops, LoadAverage(), static_cast<unsigned long long>(s.board->deletes.load()),
      r.firstEventS, r.takeoverS);
  std::fflush(stdout);
}

int RunRestart(Shared& s) {
  AwaitStored(s);
  // Which process serves before the fault.
  double started = 0;
  {
    Http http(s.o.httpPort);
    Snapshot before;
    if (Take(http, s, before)) started = before.started;
  }
  std::printf("RESTART_READY\n");
  std::fflush(stdout);
  const int64_t startNs = AwaitRestart(s.o.restartFile);
  s.board->heardPairs.store(0);
  s.board->heard.store(true);
  std::ofstream timeline(s.o.timeline.empty() ? "/dev/null" : s.o.timeline);
  timeline << "t_s\tmetrics\tavailable\theard_pairs\tqueue_depth\tpings_handled\tpings_sent\tsocket_queue_bytes\tdrops\n";
  Http http(s.o.httpPort);
  Recovery r;
  uint64_t pingsAtListen = 0;
  const double pairs = static_cast<double>(s.total) * kNodesPerNamespace;
  for (double last = 0;; std::this_thread::sleep_for(250ms)) {
    const double t = static_cast<double>(WallNs() - startNs) / 1e9;
    Snapshot now;
    const bool ok = Take(http, s, now);
    if (ok && started == 0) started = now.started;
    if (ok && now.started != started) {
      // Another process serves now: its own count of available nodes
      // starts over. What nodes heard since the fault still counts, from
      // whichever process it came.
      started = now.started;
      r.takeoverS = t;
      r.availableS = -1;
    }
    if (ok && r.listenS < 0) pingsAtListen = now.pingsSent;
    Observe(now, ok, t, s, ok ? now.pingsSent - pingsAtListen : 0, r);
    const double heard = static_cast<double>(s.board->heardPairs.load());
    if (const int64_t first = s.board->firstEventNs.load(); first != 0 && r.firstEventS < 0) {
      r.firstEventS = static_cast<double>(first - startNs) / 1e9;
    }
    if (r.heardS < 0 && heard >= pairs) r.heardS = t;
    if (ok && now.queueDepth >= static_cast<double>(kEventQueueSize) - 1) r.queueFullS += t - last;
    const auto [rx, drops] = ServerSocket(s.o.udpPort);
    r.maxRxQueue = std::max(r.maxRxQueue, rx);
    if (drops >= 0) r.drops = drops;
    timeline << t << '\t' << ok << '\t' << now.available << '\t' << heard << '\t' << now.queueDepth << '\t'
             << now.pingsHandled << '\t' << (ok ? now.pingsSent - pingsAtListen : 0) << '\t' << rx << '\t' << drops
             << '\n';
    last = t;
    const bool settled = r.availableS >= 0 && r.heardS >= 0 && t > std::max(r.availableS, r.heardS) + 2;
    if ((settled && t > s.o.settle) || t > 150) break;
  }
  PrintRecovery(s, r);
  return 0;
}

// Every node socket takes a port of the kernel's ephemeral range on
// 127.0.0.1: more nodes than that cannot run on one address.
void CheckPortRange(size_t sockets) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  size_t low = 0, high = 0;
  if (!(in >> low >> high) || high < low) return;
  const size_t ports = high - low + 1;
  if (sockets + 1024 > ports) {
    Die(std::to_string(sockets) + " node sockets do not fit the " + std::to_string(ports) +
        " ports of ip_local_port_range on 127.0.0.1");
  }
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--http-port") o.httpPort = std::atoi(v.c_str());
    else if (k == "--udp-port") o.udpPort = std::atoi(v.c_str());
    else if (k == "--secret") o.secret = v;
    else if (k == "--namespaces") o.namespaces = std::atoi(v.c_str());
    else if (k == "--threads") o.threads = std::max(1, std::atoi(v.c_str()));
    else if (k == "--interval") o.interval = std::atof(v.c_str());
    else if (k == "--sweeps") o.sweeps = std::max(1, std::atoi(v.c_str()));
    else if (k == "--probe-every") o.probeEvery = std::atof(v.c_str());
    else if (k == "--rcvbuf") o.rcvbuf = std::atoi(v.c_str());
    else if (k == "--mode") o.mode = v;
    else if (k == "--restart-file") o.restartFile = v;
    else if (k == "--settle") o.settle = std::atof(v.c_str());
    else if (k == "--timeline") o.timeline = v;
    else Die("unknown flag " + k);
  }
  if (o.httpPort == 0 || o.udpPort == 0 || o.secret.empty() || o.namespaces < 1 || o.interval <= 0 ||
      (o.mode != "run" && o.mode != "restart") || (o.mode == "restart" && o.restartFile.empty())) {
    Die("usage: scale_load --http-port P --udp-port U --secret S --namespaces N [--threads T] [--interval S] "
        "[--sweeps K] [--probe-every S] [--rcvbuf B] [--mode run|restart --restart-file F [--timeline F]]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Shared s;
  s.o = Parse(argc, argv);
  s.key = zelt::DeriveKey(s.o.secret);
  s.total = static_cast<size_t>(s.o.namespaces) * kNodesPerNamespace;
  s.nodes = std::make_unique<Node[]>(s.total);
  CheckPortRange(s.total);
  void* board = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (board == MAP_FAILED) Die("mmap");
  s.board = new (board) Board;
  s.processes = static_cast<int>((s.total + kSocketsPerProcess - 1) / kSocketsPerProcess);
  s.workers = std::min(kMaxWorkers, std::max(s.o.threads, s.processes));
  Snapshot base;
  {
    Http http(s.o.httpPort);
    if (!Take(http, s, base)) Die("no metrics from the server");
  }
  const double setup = SetUp(s);
  StartWorkers(s);
  const int rc = s.o.mode == "run" ? RunWindow(s, setup, base) : RunRestart(s);
  StopWorkers(s);
  return rc;
}
