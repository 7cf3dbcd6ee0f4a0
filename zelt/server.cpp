/*
 * Runs the server from start to stop and spreads node state among the nodes of a namespace.
 * AwaitActive takes the lease when ha is enabled and must come before Start, which prepares the
 * key, store and namespaces, opens the UDP socket and then starts the threads. Node changes and
 * the periodic sweep put events on eventChan; the event loop takes them off, packs each one once
 * and sends it to the namespace's nodes. All loops share the context made in Start, and Stop ends
 * it, joins the threads, writes the store and gives up the lease, in that order.
 */
#include "zelt/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tav/fence.h"
#include "tav/metrics/metrics.h"
#include "tav/pkg/log/log.h"
#include "tav/util/duration.h"
#include "tav/util/ip.h"
#include "tav/util/pool.h"
#include "tav/util/random.h"
#include "zelt/recent_pings.h"
#include "zelt/store/redis.h"
#include "zelt/store/writer.h"
#include "zelt/api.h"
#include "zelt/cli.h"
#include "zelt/ha.h"
#include "zelt/relay.h"

namespace zelt {

using tav::log::Debugf;
using tav::log::Infof;
using tav::log::Warnf;

// Text that does not parse and durations of zero or less give the default. With a zero timeout the
// sweep would mark a node unavailable as soon as any time had passed since its ping.
std::chrono::nanoseconds ParseTimeout(const std::string& text) {
  auto d = tav::util::ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultTimeout;
  return *d;
}

Server::Server(config::Config cfg, ServerOptions options)
    : cfg_(std::move(cfg)), sweepPeriod_(options.sweepPeriod) {}

Server::~Server() {
  // Does nothing more after Stop, since joined threads are no longer joinable, and also covers a
  // Start that returned early.
  stopLoops();
  // Closed only now: the event loop may send on it until it ends, and a
  // number closed earlier could name someone else's socket.
  if (udpSocket_ >= 0) ::close(udpSocket_);
}

// Without ha this succeeds at once and lease_ stays null, which the other methods read as ha being
// off. The configuration is checked before any client is made, so a bad one fails without touching
// the lease.
tav::Status Server::AwaitActive(tav::CancellationPtr ctx) {
  if (!cfg_.Ha.Enabled) return {};
  // Every instance must derive the same datagram key, or nodes lose the
  // server at each takeover.
  if (cfg_.SecretKey.empty()) {
    return tav::Fail("ha: secretKey must be set when ha is enabled: a random key per start would cut every node off at failover");
  }
  if (cfg_.Redis.Address.empty() && cfg_.Redis.Sentinels.empty()) {
    return tav::Fail("ha: a redis store (address or sentinels) is needed when ha is enabled");
  }
  if (!cfg_.Redis.Sentinels.empty() && cfg_.Redis.MasterName.empty()) {
    return tav::Fail("redis: sentinels given without a masterName");
  }
  const store::Options options = store::Options::FromConfig(cfg_.Redis);
  redis_ = std::make_unique<store::Client>(options);
  // The same options apart from the command timeout, which is why this needs a client of its own.
  store::Options acknowledged = options;
  acknowledged.commandTimeout = kAcknowledgedWrite;
  acknowledged_ = std::make_unique<store::Client>(acknowledged);
  acknowledgers_ = std::make_unique<boost::asio::thread_pool>(2);
  leaseStore_ = std::make_unique<store::Client>(options);
  lease_ = std::make_unique<LeaseKeeper>(*leaseStore_, cfg_.Ha);
  auto epoch = lease_->Acquire(ctx);
  if (!epoch) return std::unexpected(epoch.error());
  lease_->StartRenewing();
  return {};
}

std::chrono::milliseconds Server::PortWait() const {
  // Depends on lease_, so before AwaitActive has run the answer is zero even when ha is enabled.
  return lease_ ? std::chrono::milliseconds(15'000) : std::chrono::milliseconds(0);
}

bool Server::PortHandover() const { return lease_ != nullptr; }

void Server::Abandon() {
  // A non-null lease_ is not enough to go by, because AwaitActive creates the keeper before
  // Acquire has succeeded.
  if (lease_ && lease_->Epoch() != 0) lease_->Release();
}

tav::Status Server::Start(tav::CancellationPtr ctx, const tav::Services& services) {
  // A child context lets stopLoops end this server's loops without ending the caller's context,
  // while the end of the caller's still reaches them.
  auto [c, cancel] = tav::Cancellation::WithCancel(ctx);
  ctx_ = c;
  cancelFunc_ = cancel;
  if (auto st = prepare(); !st) return st;
  auto fd = listenUdp();
  if (!fd) return tav::Fail("udp serve listen error: " + fd.error().text());
  udpSocket_ = *fd;
  Infof("udp serve listen on: %s:%d", cfg_.Tunnel.InternalIP, udpPort_.load());
  if (services.metrics == nullptr) ownMetrics_ = std::make_unique<tav::metrics::Registry>();
  tav::metrics::Registry& metrics = services.metrics ? *services.metrics : *ownMetrics_;
  registerMetrics(metrics);
  const Access access = AccessFromConfig(cfg_);
  routes(services.http, access, metrics);
  commands(services.command, access);
  // The threads use `this`: the destructor ends and joins them.
  receiver_ = std::thread([this] { udpServe(); });
  sender_ = std::thread([this] { eventLoop(); });
  sweeper_ = std::thread([this] { issueLoop(); });
  if (redis_) storeWatcher_ = std::thread([this] { watchStore(); });
  // Set last, so NotReadyReason answers "starting" until the routes, commands and threads are all
  // in place.
  started_ = true;
  return {};
}

tav::Status Server::Stop() {
  if (stopped_.exchange(true)) return {};
  // stopped_ is already true here, so once started_ reads false NotReadyReason answers "stopping"
  // and not "starting".
  started_ = false;
  stopLoops();
  // Runs after the loops have been joined, so changes made by the last sweep or datagram are
  // included. A failure is returned to the caller but does not keep the lease from being released.
  tav::Status result = writeStore();
  // Given up only once everything is written: the standby that takes it
  // reads what this instance wrote last.
  if (lease_) lease_->Release();
  return result;
}

void Server::stopLoops() {
  // The sweep and the event loop end with the context; a receive loop
  // waiting for room in the event queue gives up with it too.
  if (cancelFunc_) cancelFunc_(tav::Error("context canceled"));
  // The event loop is joined before the socket is shut down because it may still be sending on it.
  // Threads that were never started are skipped.
  for (auto* t : {&storeWatcher_, &sweeper_, &sender_}) {
    if (t->joinable()) t->join();
  }
  // Shutting the socket down wakes the blocked receive.
  if (udpSocket_ >= 0) ::shutdown(udpSocket_, SHUT_RDWR);
  if (receiver_.joinable()) receiver_.join();
}

tav::Status Server::prepare() {
  // A random key lasts only as long as this process, so after a restart the datagram key is a
  // different one. With ha enabled AwaitActive has already refused an empty key.
  if (cfg_.SecretKey.empty()) cfg_.SecretKey = tav::util::random::String(64);
  secretKey_ = DeriveKey(cfg_.SecretKey);
  // Checked again because AwaitActive returns before its own check when ha is off.
  if (!cfg_.Redis.Sentinels.empty() && cfg_.Redis.MasterName.empty()) {
    return tav::Fail("redis: sentinels given without a masterName");
  }
  if (!cfg_.Redis.Address.empty() || !cfg_.Redis.Sentinels.empty()) {
    // With ha the client already exists from AwaitActive and is reused. A store that does not
    // answer the ping fails the start.
    if (!redis_) redis_ = std::make_unique<store::Client>(store::Options::FromConfig(cfg_.Redis));
    if (auto st = redis_->Ping(); !st) return st;
    store::WriterOptions options;
    if (lease_) {
      options.guard = lease_->WriteGuard();
      // The callback holds a plain pointer, so the lease keeper must outlive any write that can
      // still call it.
      options.onFenced = [lease = lease_.get()] { lease->Fenced("a store write was refused as fenced"); };
    }
    writer_ = std::make_unique<store::Writer>(*redis_, options);
  }
  {
    std::unique_lock lock(namespaceLocker);
    for (const auto& n : cfg_.Namespaces) {
      auto ns = NewNamespace(n.Name, n.Cidr);
      if (!ns) return std::unexpected(ns.error());
      // A name configured twice ends up with the namespace built last.
      namespaces_[n.Name] = *ns;
      preloadNamespace(**ns);
      Debugf("preload namespace %s network %s success", n.Name, n.Cidr);
    }
  }
  timeout_ = ParseTimeout(cfg_.Timeout);
  // Filled in before anything serves: request handlers read them while
  // the receive loop runs.
  config::Tunnel& t = cfg_.Tunnel;
  if (t.Network.empty()) t.Network = "udp";
  if (t.InternalIP.empty()) t.InternalIP = tav::util::ip::Internal();
  // Copies the internal address, so that one has to be filled in first.
  if (t.ExternalIP.empty()) t.ExternalIP = t.InternalIP;
  relays_ = std::make_shared<RelayRegistry>(cfg_.RelayUrls.value_or(std::vector<std::string>{}));
  return {};
}

// Null for an unknown name. The shared pointer keeps the namespace alive after the lock is
// released.
std::shared_ptr<Namespace> Server::getNamespace(std::string_view name) const {
  std::shared_lock lock(namespaceLocker);
  auto it = namespaces_.find(name);
  return it == namespaces_.end() ? nullptr : it->second;
}

// Waits for room in the queue, so callers should not hold a node's lock. False means the context
// ended and the event was counted as dropped.
bool Server::queueEvent(EventMessage event) {
  if (!eventChan.Push(std::move(event), ctx_)) {
    counters_.eventsDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  counters_.eventsQueued.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Server::eventLoop() {
  while (auto event = eventChan.Pop(ctx_)) broadcastEvent(*event);
}

// The event is packed once and every message points at the same buffer; only the address differs.
// With 130 reachable nodes the batches are 64, 64 and 2. An event for an unknown namespace is
// dropped.
void Server::broadcastEvent(const EventMessage& event) {
  auto ns = getNamespace(event.Namespace);
  if (!ns) return;
  auto nodes = ns->GetNodes();
  tav::util::pool::BorrowedBytes packed(kDatagramSize);
  if (auto st = PackMessage(secretKey_, event, *packed); !st) {
    Warnf("pack event message error: %s", st.error().text());
    return;
  }
  const int fd = udpSocket_;
  // One sendmmsg per batch of recipients.
  constexpr size_t kSendBatch = 64;
  std::array<mmsghdr, kSendBatch> msgs{};
  std::array<boost::asio::ip::udp::endpoint, kSendBatch> addrs{};
  std::array<const Node*, kSendBatch> whom{};
  iovec iov{packed->data(), packed->size()};
  size_t count = 0;
  auto flush = [&] {
    // An instance that may have been replaced sends nothing.
    if (!tav::fence::Open()) count = 0;
    size_t sent = 0;
    // sendmmsg may send fewer than asked and reports an error only when the first message fails.
    // If 10 of 64 go out and the next fails, the second call returns -1, whom[10] is logged and
    // skipped, and sending resumes at index 11.
    while (sent < count) {
      int n = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The first message of the rest failed: report it and go on.
        Warnf("broadcast event message to %s error: %s", whom[sent]->ID, std::strerror(errno));
        CountOwn(counters_.eventSendErrors);
        ++sent;
        continue;
      }
      sent += static_cast<size_t>(n);
      CountOwn(counters_.eventsSent, static_cast<uint64_t>(n));
    }
    count = 0;
  };
  for (const auto& node : nodes) {
    {
      std::lock_guard lock(node->locker);
      if (node->ExternalAddr.empty()) continue;
    }
    auto endpoint = node->ExternalEndpoint();
    if (!endpoint) {
      Warnf("broadcast event message to %s error: %s", node->ID, "address is not numeric");
      continue;
    }
    addrs[count] = *endpoint;
    whom[count] = node.get();
    msgs[count] = {};
    msgs[count].msg_hdr.msg_iov = &iov;
    msgs[count].msg_hdr.msg_iovlen = 1;
    // Points into addrs, so a slot must not be reused until flush has sent it and set count back
    // to 0.
    msgs[count].msg_hdr.msg_name = addrs[count].data();
    msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(addrs[count].size());
    if (++count == kSendBatch) flush();
  }
  // Sends the last, partly filled batch; with count at 0 it sends nothing.
  flush();
}

void Server::watchStore() {
  do {
    // The ping runs outside the lock, so a slow store does not hold up NotReadyReason.
    const tav::Status st = redis_->Ping();
    std::lock_guard lock(readinessLocker_);
    storeFailure_ = st ? "" : st.error().text();
  } while (!ctx_->WaitFor(kStoreProbePeriod));
}

// An empty string means ready.
std::string Server::NotReadyReason() const {
  if (!started_.load()) return stopped_.load() ? "stopping" : "starting";
  std::lock_guard lock(readinessLocker_);
  if (!storeFailure_.empty()) return "store unreachable: " + storeFailure_;
  return "";
}

void Server::issueLoop() {
  // Waits before working, so the first sweep comes one full period after the start.
  while (!ctx_->WaitFor(sweepPeriod_)) {
    const auto began = std::chrono::steady_clock::now();
    for (const auto& [name, ns] : namespaces_) issueNamespaceState(*ns, nullptr);
    sweepDuration_->ObserveDuration(std::chrono::steady_clock::now() - began);
  }
}

// Queues the current state of each node, changed or not, so a node that missed an earlier event
// gets another chance. Inactive nodes go out as "delete". excluded may be null, and then no node
// is left out.
void Server::issueNamespaceState(Namespace& ns, const Node* excluded) {
  auto nodes = ns.GetNodes();
  auto now = std::chrono::system_clock::now();
  for (const auto& node : nodes) {
    if (excluded != nullptr && node->ID == excluded->ID) continue;
    std::string action = "update";
    NodeValue value;
    {
      std::lock_guard lock(node->locker);
      if (node->Active != 0) {
        if (now - node->Ping > timeout_) {
          // The exchange tells the first sweep after the timeout from later ones. With a timeout
          // of 30 seconds and a ping 31 seconds old, the change is noted and counted once; later
          // sweeps only log and queue the event.
          if (node->State.exchange(kNodeUnavailable) != kNodeUnavailable) {
            ns.NoteChange();
            counters_.nodesMarkedUnavailable.fetch_add(1, std::memory_order_relaxed);
          }
          Infof("namespace %s node %s@%s timeout", ns.Name, node->Hostname, node->ID);
        }
      } else {
        action = "delete";
      }
      value = NodeValue{node->ID, std::string(NetworkIP(node->Network)), node->ExternalAddr, node->State.load(),
                        node->HardwareAddr};
    }
    // Queued after the node's lock is released, because the push may wait. False means the context
    // has ended, so the remaining nodes are skipped.
    if (!queueEvent(EventMessage{std::move(action), ns.Name, std::move(value)})) return;
  }
}

void Server::unavailableNamespaceNode(Namespace& ns, Node& node) {
  if (auto event = MarkNodeUnavailable(ns, node)) queueEvent(std::move(*event));
}

// Hands the event back instead of queueing it, so the caller chooses between a waiting and a
// non-waiting push. The state is changed before the value is read, so the event carries it; there
// is no event when the namespace has no value for the id.
std::optional<EventMessage> Server::MarkNodeUnavailable(Namespace& ns, Node& node) {
  ns.NodeUnavailable(node.ID);
  auto value = ns.GetNodeValue(node.ID);
  if (!value) return std::nullopt;
  return EventMessage{"update", ns.Name, std::move(value)};
}

// True means the caller is finished with the event, even when it was dropped because the context
// ended. False means the queue did not take it, and nothing is counted.
bool Server::TryQueueEvent(EventMessage& event) {
  if (ctx_->Cancelled()) {
    counters_.eventsDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!eventChan.TryPush(event)) return false;
  counters_.eventsQueued.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace {

// The removal announcement: external address only, state 0, no hardware.
NodeValue RemovalValue(Node& node) {
  std::lock_guard lock(node.locker);
  return NodeValue{node.ID, std::string(NetworkIP(node.Network)), node.ExternalAddr, kNodeUnavailable, std::nullopt};
}

}  // namespace

// Clears Active and stores the node, putting the old value back if the store refuses. State and
// the change note follow only after a successful store, so a failed call announces nothing.
tav::Status Server::inactiveNamespaceNode(Namespace& ns, Node& node) {
  uint8_t was = 0;
  {
    std::lock_guard lock(node.locker);
    was = std::exchange(node.Active, uint8_t{0});
  }
  if (tav::Status st = StoreNode(ns, node); !st) {
    std::lock_guard lock(node.locker);
    node.Active = was;
    return st;
  }
  int32_t expected = kNodeAvailable;
  // Swaps only from available, so of two concurrent calls just one queues the event. A node that
  // was already unavailable is still announced as "delete" by the sweep, since Active is now 0.
  const bool wasAvailable = node.State.compare_exchange_strong(expected, kNodeUnavailable);
  ns.NoteChange();
  if (wasAvailable) queueEvent(EventMessage{"delete", ns.Name, RemovalValue(node)});
  return {};
}

// Removes the node without queueing an event. A failed store delete is only logged, and the node
// stays removed from memory.
void Server::WithdrawNode(Namespace& ns, const std::shared_ptr<Node>& node) {
  {
    std::lock_guard lock(node->locker);
    node->deleted = true;
  }
  ns.DeleteNode(node);
  if (!writer_) return;
  if (tav::Status st = writer_->Delete(NodeKey(ns.Name, node->ID)); !st) {
    Warnf("namespace %s node %s withdrawn, but not from the store: %s", ns.Name, node->ID, st.error().text());
  }
}

tav::Status Server::deleteNamespaceNode(Namespace& ns, const std::shared_ptr<Node>& node) {
  std::string hostname;
  {
    std::lock_guard lock(node->locker);
    node->deleted = true;  // a ping still holding the record no longer writes it
    hostname = node->Hostname;
  }
  // With ha the store goes first: a deletion it did not take leaves the
  // node as it was.
  if (tav::Status st = UnstoreNode(ns, *node); !st) {
    std::lock_guard lock(node->locker);
    node->deleted = false;
    return st;
  }
  ns.DeleteNode(node);
  // Without ha the store delete comes after the node has left memory, so a failure is returned but
  // the node stays gone and its removal is still announced.
  tav::Status result;
  // What is queued for the node is dropped first, so it is not written back.
  if (writer_ && !lease_) result = writer_->Delete(NodeKey(ns.Name, node->ID));
  Debugf("namespace %s node %s@%s unavailable", ns.Name, hostname, node->ID);
  queueEvent(EventMessage{"delete", ns.Name, RemovalValue(*node)});
  return result;
}

}  // namespace zelt
