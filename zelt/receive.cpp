// The receive path: the UDP socket, the receive loop and what a ping
// changes, up to the events it queues.
#include "zelt/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

#include "tav/pkg/log/limit.h"
#include "tav/pkg/log/log.h"
#include "tav/util/addr.h"
#include "tav/util/pool.h"
#include "tav/util/sys.h"
#include "zelt/recent_pings.h"

namespace zelt {

using tav::log::Debugf;
using tav::log::Infof;
using tav::log::Warnf;

tav::Result<int> Server::listenUdp() {
  const config::Tunnel& t = cfg_.Tunnel;
  int family = AF_UNSPEC;
  if (t.Network == "udp4") {
    family = AF_INET;
  } else if (t.Network == "udp6") {
    family = AF_INET6;
  } else if (t.Network != "udp") {
    return tav::Fail("listen " + t.Network + ": unknown network " + t.Network);
  }
  std::string where = "listen " + t.Network + " " + tav::util::addr::JoinHostPort(t.InternalIP, t.Port);
  auto ep = tav::util::addr::ListenEndpoint(t.InternalIP, t.Port, family);
  if (!ep) return tav::Fail(where + ": " + ep.error().text());
  const int domain = ep->address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tav::Fail(where + ": " + std::strerror(errno));
  auto fail = [&](const char* call, int err) {
    ::close(fd);
    return tav::Fail(where + ": " + call + ": " + std::strerror(err));
  };
  if (domain == AF_INET6) {
    int v6only = t.Network == "udp6" ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Room for bursts of pings while a handler waits on a full event queue.
  int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // A new active may find the port still held by the instance it
  // replaces, frozen until it wakes up fenced and exits. Under HA every
  // instance shares its port, so that the next one can join it then.
  int one = 1;
  if (PortHandover() && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail("setsockopt", errno);
  }
  const auto giveUp = std::chrono::steady_clock::now() + PortWait();
  while (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0) {
    int err = errno;
    if (err == EADDRINUSE && std::chrono::steady_clock::now() < giveUp && !ctx_->WaitFor(kPortRetry)) continue;
    return fail("bind", err);
  }
  // The predecessor's one socket comes first in the group: every datagram
  // goes to the second, ours; alone, ours is the first and takes them all.
  if (PortHandover()) {
    if (int err = tav::util::sys::SteerReusePort(fd, 1, 1)) return fail("setsockopt", err);
  }
  boost::asio::ip::udp::endpoint bound;
  socklen_t blen = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd, bound.data(), &blen);
  bound.resize(blen);
  udpPort_.store(bound.port());
  return fd;
}

namespace {

// Datagrams taken from the socket per system call.
constexpr int kBatch = 32;

// Writes the decimal digits of v at p; returns the end.
char* PutDecimal(char* p, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// The decimal text of every byte value: up to three digits, then the length.
constexpr auto kOctetText = [] {
  std::array<std::array<char, 4>, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    char* p = t[v].data();
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    t[v][3] = static_cast<char>(p - t[v].data());
  }
  return t;
}();

// a.b.c.d:port from the four address bytes: what inet_ntop and "%s:%u"
// write, at a fraction of their cost (this runs for every datagram).
char* PutIPv4(char* p, const uint8_t* a, uint16_t port) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const auto& text = kOctetText[a[i]];
    std::memcpy(p, text.data(), 3);  // the buffer has room; only the length counts
    p += text[3];
  }
  *p++ = ':';
  return PutDecimal(p, port);
}

// The text of a source address written into buf, without allocating.
std::string_view SourceText(const sockaddr_storage& a, char (&buf)[64]) {
  char* end = buf;
  if (a.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(a);
    end = PutIPv4(buf, reinterpret_cast<const uint8_t*>(&s.sin_addr), ntohs(s.sin_port));
  } else if (a.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
      end = PutIPv4(buf, s.sin6_addr.s6_addr + 12, ntohs(s.sin6_port));
    } else {
      // [host]:port; INET6_ADDRSTRLEN (46) + 3 + 5 digits fit in 64.
      *end++ = '[';
      if (inet_ntop(AF_INET6, &s.sin6_addr, end, INET6_ADDRSTRLEN) == nullptr) return {};
      end += std::strlen(end);
      *end++ = ']';
      *end++ = ':';
      end = PutDecimal(end, ntohs(s.sin6_port));
    }
  }
  return std::string_view(buf, static_cast<size_t>(end - buf));
}

}  // namespace

namespace {

// The datagrams one recvmmsg takes: pooled buffers, given back however the
// receive loop ends.
struct DatagramBatch {
  DatagramBatch() {
    buffers.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      buffers.emplace_back(kDatagramSize);
      iovs[i] = {buffers[i]->data(), kDatagramSize};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
  }
  // Waits for at least one datagram; the count, 0 once the socket is shut
  // down, or -1 with errno.
  int Receive(int fd) {
    for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    return ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
  }
  std::span<uint8_t> Datagram(int i) { return {buffers[i]->data(), msgs[i].msg_len}; }

  std::vector<tav::util::pool::BorrowedBytes> buffers;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> from{};
};

}  // namespace

// How often the receive loop sizes its recent-datagram table by the nodes
// registered: a node that registers meanwhile just takes the full path.
constexpr std::chrono::seconds kRecentFitPeriod{1};

// Nodes whose update found the event queue full, in the order they came and
// at most once each. The receive loop must not wait for room: the kernel
// drops pings meanwhile (a restart's first pings queue an update each). A
// node's later update supersedes its earlier one, so the event is built
// from the node's state when room appears. Bounded by the nodes served.
class PendingUpdates {
 public:
  using Key = std::pair<Namespace*, std::string>;

  bool Empty() const { return order_.empty(); }
  void Add(Namespace& ns, std::string_view id) {
    auto [it, added] = keys_.emplace(&ns, std::string(id));
    if (added) order_.push_back(&*it);
  }
  // The oldest; only when not Empty.
  const Key& Front() const { return *order_.front(); }
  void PopFront() {
    keys_.erase(keys_.find(*order_.front()));
    order_.pop_front();
  }

 private:
  struct Hash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.second) ^ std::hash<const void*>{}(k.first);
    }
  };
  std::unordered_set<Key, Hash> keys_;
  std::deque<const Key*> order_;  // into keys_, whose elements stay put
};

// How long the receive loop waits for a datagram before it looks again for
// room for its pending updates.
constexpr int kPendingRetryMillis = 1;

// Whether fd has something to read (or an error, or was shut down) within
// timeout.
bool Readable(int fd, int timeoutMillis) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMillis) > 0;  // an interrupted wait looks again first
}

// What the receive loop keeps across datagrams.
struct ReceiveState {
  PendingUpdates pending;
  Message message;  // reused: steady-state decoding allocates nothing
  RecentPings recent;
  std::chrono::steady_clock::time_point nextFit{};
  char text[64];
  // Anyone can send junk: its warnings are rationed.
  tav::log::LineLimit limit{kDatagramWarnings, kDatagramWarningPeriod};
  bool AllowWarning() { return limit.Allow(tav::log::LineLimit::Clock::now()); }
};

void Server::udpServe() {
  DatagramBatch batch;
  ReceiveState state;
  for (;;) {
    if (!state.pending.Empty() && !queuePendingUpdates(state.pending) &&
        !Readable(udpSocket_, kPendingRetryMillis)) {
      if (ctx_->Cancelled()) break;
      continue;
    }
    const int n = batch.Receive(udpSocket_);
    if (ctx_->Cancelled()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF || errno == EINVAL) break;
      if (state.AllowWarning()) Warnf("udp serve read error: %s", std::strerror(errno));
      continue;
    }
    if (n == 0) break;  // shut down
    CountOwn(counters_.datagramsReceived, static_cast<uint64_t>(n));
    // One clock read per batch: the datagrams of a batch arrived together.
    const auto received = std::chrono::system_clock::now();
    if (const auto now = std::chrono::steady_clock::now(); now >= state.nextFit) {
      // Every node's source gets a slot: the nodes take turns, and a table
      // smaller than their number would keep none of them.
      size_t nodes = 0;
      for (const auto& [name, ns] : namespaces_) nodes += ns->Size();
      state.recent.Fit(nodes);
      state.nextFit = now + kRecentFitPeriod;
    }
    // The table's tags, slot and node record of a datagram a few places
    // ahead are loaded while this one is handled.
    auto ahead = [&](int stage, int j) {
      if (j < n) state.recent.Prefetch(stage, batch.from[j], batch.msgs[j].msg_hdr.msg_namelen);
    };
    // Every datagram goes through every stage: the first few of a batch
    // through all of them here, before any is handled (each stage waits for
    // the first one's lines only, the others' load meanwhile).
    for (int j = 0; j < 6; ++j) ahead(0, j);
    for (int j = 0; j < 4; ++j) ahead(1, j);
    for (int j = 0; j < 2; ++j) ahead(2, j);
    uint64_t pings = 0;
    for (int i = 0; i < n; ++i) {
      ahead(0, i + 6);
      ahead(1, i + 4);
      ahead(2, i + 2);
      pings += receiveDatagram(batch.Datagram(i), batch.from[i], batch.msgs[i].msg_hdr.msg_namelen, received, state);
    }
    if (pings != 0) pingsHandled_.fetch_add(pings, std::memory_order_relaxed);
    if (state.limit.Holding()) {
      if (uint64_t suppressed = state.limit.TakeSuppressed(tav::log::LineLimit::Clock::now())) {
        Warnf("udp serve: %d more warnings suppressed", suppressed);
      }
    }
  }
  Warnf("udp serve stopped");
}

namespace {

// A repeated ping whose record still has the change count it had when the
// ping's fields last matched: only the time is stamped, with nothing
// compared, on the one line of the record it reads. False when the ping
// must take the full path: its record left or changed since, or the node
// is unavailable and the ping makes it available again (the time is
// stamped then too).
bool StampUnchanged(const PingTarget& target, std::chrono::system_clock::time_point at) {
  Node* n = target.node.get();
  if (n == nullptr || target.ns->Membership() != target.membership) return false;
  std::lock_guard lock(n->locker);
  if (n->Changes != target.changes) return false;
  n->Ping = at;
  return n->State.load() != kNodeUnavailable;
}

}  // namespace

bool Server::receiveDatagram(std::span<uint8_t> datagram, const sockaddr_storage& from, socklen_t fromLen,
                             std::chrono::system_clock::time_point received, ReceiveState& state) {
  // Looked up before deciphering: the table keeps the bytes as sent.
  auto [slot, hit] = state.recent.Lookup(from, fromLen, datagram);
  if (hit) {
    // The source and the decoded ping lie apart from the slot's first lines:
    // read only when the record changed since.
    if (!StampUnchanged(slot->Target(), received)) {
      handlePing(slot->Source(), slot->Message(), received, &slot->Target(), &state.pending);
    }
    return true;
  }
  std::string_view source = SourceText(from, state.text);
  if (auto st = UnpackMessage(secretKey_, datagram, state.message); !st) {
    CountOwn(counters_.decodeFailures);
    if (state.AllowWarning()) Warnf("udp serve unpack message from %s error: %s", source, st.error().text());
    return false;
  }
  auto* ping = std::get_if<PingMessage>(&state.message);
  if (ping == nullptr) {
    CountOwn(counters_.unknownMessages);
    if (state.AllowWarning()) Warnf("udp serve read unknown message from %s", source);
    return false;
  }
  if (slot != nullptr) slot->Keep(source, *ping);
  handlePing(source, *ping, received, slot != nullptr ? &slot->Target() : nullptr, &state.pending);
  return true;
}

std::string HardwareAddrText(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

void Server::processPingMessage(std::string_view source, const PingMessage& m,
                                std::chrono::system_clock::time_point at) {
  handlePing(source, m, at, nullptr, nullptr);
}

// What a ping changed in its node's record.
struct PingChanges {
  std::shared_ptr<Node> node;  // set only when the ping changed more than its time
  bool changed = false;
  bool stored = false;  // a field the store keeps changed
  std::string hostname;
  bool hardwareChanged = false;
  bool externalChanged = false;
  std::string hardware, external;  // their texts, when changed
  uint8_t active = 0;
};

namespace {

// Records the ping in n under n's lock. The common case, an unchanged and
// available node, only stamps the time and copies nothing. Notes in
// *changes, when given, the record's change count once it matches m.
void ApplyPing(const std::shared_ptr<Node>& n, const PingMessage& m, std::string_view source,
               std::chrono::system_clock::time_point at, PingChanges& c, uint64_t* changes) {
  std::lock_guard lock(n->locker);
  if (!m.InternalAddr.empty() && m.InternalAddr != n->InternalAddr) {
    n->InternalAddr = m.InternalAddr;
    c.changed = c.stored = true;
  }
  if (!m.Hostname.empty() && m.Hostname != n->Hostname) {
    n->Hostname = m.Hostname;
    c.changed = c.stored = true;
  }
  if (m.HardwareAddr && m.HardwareAddr != n->HardwareAddr) {
    n->HardwareAddr = m.HardwareAddr;
    c.hardware = HardwareAddrText(*m.HardwareAddr);
    c.hardwareChanged = c.changed = true;
  }
  if (source != n->ExternalAddr) {
    n->ExternalAddr = source;
    c.external = n->ExternalAddr;
    c.externalChanged = c.changed = c.stored = true;
  }
  if (c.changed) ++n->Changes;
  if (changes != nullptr) *changes = n->Changes;
  n->Ping = at;
  if (!c.changed && n->State.load() != kNodeUnavailable) return;
  c.hostname = n->Hostname;
  c.active = n->Active;
  c.node = n;
}

}  // namespace

void Server::handlePing(std::string_view source, const PingMessage& m, std::chrono::system_clock::time_point at,
                        PingTarget* target, PendingUpdates* pending) {
  PingChanges c;
  Namespace* ns = nullptr;
  if (target != nullptr && target->node && target->ns->Membership() == target->membership) {
    // This ping's bytes were seen before, and led to this record.
    ns = target->ns;
    ApplyPing(target->node, m, source, at, c, &target->changes);
  } else {
    // The namespace map is fixed once Start has prepared it (the sweep walks
    // it unlocked too), so the lookup takes neither namespaceLocker nor a
    // share of the namespace: this runs for every datagram.
    auto it = namespaces_.find(m.Namespace);
    if (it == namespaces_.end()) return;
    ns = it->second.get();
    // Read before the lookup: a record found under an older membership is
    // looked up again at the next ping.
    const uint64_t membership = ns->Membership();
    ns->WithNode(m.ID, [&](const std::shared_ptr<Node>& n) {
      uint64_t changes = 0;
      ApplyPing(n, m, source, at, c, &changes);
      if (target != nullptr) *target = PingTarget{ns, n, membership, changes};
    });
  }
  if (c.node) announcePing(*ns, m.ID, c, pending);
}

void Server::announcePing(Namespace& ns, std::string_view id, const PingChanges& c, PendingUpdates* pending) {
  if (c.hardwareChanged) Debugf("namespace %s node %s@%s hardware address %s", ns.Name, c.hostname, id, c.hardware);
  if (c.externalChanged) Debugf("namespace %s node %s@%s external address %s", ns.Name, c.hostname, id, c.external);
  if (c.stored) PersistNode(ns, *c.node);
  int32_t expected = kNodeUnavailable;
  const bool nowAvailable = c.node->State.compare_exchange_strong(expected, kNodeAvailable);
  if (c.changed || nowAvailable) ns.NoteChange();
  if (nowAvailable) Debugf("namespace %s node %s@%s available", ns.Name, c.hostname, id);
  if (c.active != 1) return;
  if (pending != nullptr && !pending->Empty()) {
    pending->Add(ns, id);  // behind the others
    return;
  }
  auto value = ns.GetNodeValue(id);
  if (!value) return;
  EventMessage event{"update", ns.Name, std::move(value)};
  if (pending == nullptr) {
    queueEvent(std::move(event));
  } else if (!TryQueueEvent(event)) {
    pending->Add(ns, id);
  }
}

namespace {

// The update announcing node's state now, or nothing when there is none to
// announce: the node left, lost its admission or went silent (those
// changes announce themselves).
std::optional<EventMessage> CurrentUpdate(Namespace& ns, std::string_view id) {
  auto node = ns.GetNode(id);
  if (!node || node->State.load() != kNodeAvailable) return std::nullopt;
  {
    std::lock_guard lock(node->locker);
    if (node->Active != 1) return std::nullopt;
  }
  return EventMessage{"update", ns.Name, node->Value()};
}

}  // namespace

bool Server::queuePendingUpdates(PendingUpdates& pending) {
  while (!pending.Empty()) {
    const auto& [ns, id] = pending.Front();
    if (auto event = CurrentUpdate(*ns, id); event && !TryQueueEvent(*event)) return false;
    pending.PopFront();
  }
  return true;
}

}  // namespace zelt
