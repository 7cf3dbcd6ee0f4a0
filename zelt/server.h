// The coordination server: derives the datagram key, serves the configured
// namespaces, receives node pings on its UDP port and sends nodes events.
//
// Threads: the receive loop (blocking reads, handles each ping inline), the
// event loop (the only sender on the UDP socket) and the liveness sweep run
// on plain threads of their own; HTTP and command handlers call the
// management operations from the network threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tav/context.h"
#include "tav/service.h"
#include "tav/util/queue.h"
#include "zelt/config/config.h"
#include "zelt/message.h"
#include "zelt/namespace.h"

namespace tav::entry::http {
class Server;
}
namespace tav::metrics {
class Histogram;
class Registry;
}
namespace tav::entry::cli {
class Server;
}

namespace boost::asio {
class thread_pool;
}

namespace zelt {

namespace store {
class Client;
class Writer;
}  // namespace store

class Access;
class LeaseKeeper;
struct PingChanges;
struct PingTarget;
struct ReceiveState;
class PendingUpdates;
class OperatorCommands;
class RelayRegistry;

// The liveness timeout when none, or no positive one, is configured.
inline constexpr std::chrono::seconds kDefaultTimeout{60};
// How often the sweep re-announces every node.
inline constexpr std::chrono::seconds kSweepPeriod{45};
inline constexpr size_t kEventQueueSize = 128;
// The buffer a datagram is received into or packed in.
inline constexpr size_t kDatagramSize = 4096;
// The receive loop's warnings about single datagrams: at most this many per
// period, then one line with the count of the others.
inline constexpr int kDatagramWarnings = 10;
inline constexpr std::chrono::seconds kDatagramWarningPeriod{10};
// How long a stop waits for the store to take its last writes.
inline constexpr std::chrono::seconds kStopWriteWait{3};
// How often readiness asks the store whether it answers.
inline constexpr std::chrono::seconds kStoreProbePeriod{1};
// With ha, how long a registration, an admission, a suspension or a
// deletion may take to be stored and copied to a replica before it fails.
inline constexpr std::chrono::milliseconds kAcknowledgedWrite{2000};
inline constexpr std::chrono::milliseconds kPortRetry{100};
// Stored nodes whose fields a start reads in one round trip (six commands
// each): 25,400 nodes take 100 round trips instead of 152,400.
inline constexpr size_t kPreloadBatchNodes = 256;

// Store keys of a namespace's information and of one of its nodes.
std::string NamespaceInfoKey(std::string_view ns);
std::string NodeKey(std::string_view ns, std::string_view id);

// The configured timeout text as a positive duration (default 60 seconds).
std::chrono::nanoseconds ParseTimeout(const std::string& text);

// Bytes as lower-case hexadecimal pairs joined by ":" (00:1a:2b:3c:4d:5e).
std::string HardwareAddrText(const std::vector<uint8_t>& bytes);

// What the server counts for its metrics: relaxed atomics, most of them
// written by one thread.
struct ServerCounters {
  std::atomic<uint64_t> datagramsReceived{0};
  std::atomic<uint64_t> decodeFailures{0};
  std::atomic<uint64_t> unknownMessages{0};
  std::atomic<uint64_t> eventsQueued{0};
  std::atomic<uint64_t> eventsSent{0};  // datagrams, one per recipient
  std::atomic<uint64_t> eventSendErrors{0};
  std::atomic<uint64_t> eventsDropped{0};  // given up at stop
  std::atomic<uint64_t> nodesMarkedUnavailable{0};
};

// Adds one to a counter only its owning thread writes: no locked
// instruction on the receive loop's path.
inline void CountOwn(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// What a server may be built with besides its configuration.
struct ServerOptions {
  // How often the sweep runs (tests and benchmarks run sweeps by hand).
  std::chrono::milliseconds sweepPeriod = kSweepPeriod;
};

class Server : public tav::HostedServer, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(config::Config cfg, ServerOptions options = {});
  ~Server() override;

  // Derives the key, loads the store, binds the UDP socket, registers the
  // routes on services.http and starts the receive loop, the event loop and
  // the sweep. On error nothing is left running.
  // With ha enabled, waits for the lease (see zelt/ha.h); otherwise at once.
  tav::Status AwaitActive(tav::CancellationPtr ctx) override;
  tav::Status Start(tav::CancellationPtr ctx, const tav::Services& services) override;
  // With ha: a lease taken for a start that failed is given back at once
  // (and onStandby run), so the standby need not wait for it to expire.
  void Abandon() override;
  // With ha, how long a port still in use is tried again: longer than the
  // lease lives, so an instance that held it has woken up and gone.
  std::chrono::milliseconds PortWait() const override;
  // With ha, the ports are shared with a predecessor frozen in place, and
  // what arrives comes here (docs/ha.md).
  bool PortHandover() const override;
  // Ends the sweep, the event loop and the receive loop, in that order, and
  // then writes every namespace to the store: nothing can overtake that
  // write. Bounded in time with the store gone; the first failure is
  // returned.
  tav::Status Stop() override;

  const config::Config& Configuration() const { return cfg_; }
  const std::vector<uint8_t>& SecretKey() const { return secretKey_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // The served namespace of that name, or null.
  std::shared_ptr<Namespace> getNamespace(std::string_view name) const;
  // Every served namespace, by name. The map is fixed once Start has
  // prepared it.
  const std::map<std::string, std::shared_ptr<Namespace>, std::less<>>& Namespaces() const { return namespaces_; }

  // Applies a ping that came from source (host:port) at the given time (the
  // receive loop passes the time its batch of datagrams arrived).
  void processPingMessage(std::string_view source, const PingMessage& message,
                          std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

  // Re-announces every node of ns but excluded, marking silent admitted
  // nodes unavailable.
  void issueNamespaceState(Namespace& ns, const Node* excluded);
  // Marks node unavailable and announces it, waiting for room in the event
  // queue.
  void unavailableNamespaceNode(Namespace& ns, Node& node);
  // Marks node unavailable and returns its announcement for the caller to
  // queue (nothing when ns no longer has it): for request threads, which
  // must not wait for room.
  std::optional<EventMessage> MarkNodeUnavailable(Namespace& ns, Node& node);
  // Queues event if the queue has room now; false, with event left as it
  // was, when it is full. Once the server is stopping the event is dropped
  // and the answer is true: nothing is sent any more.
  bool TryQueueEvent(EventMessage& event);
  // Withdraws node's admission; announces its removal if it was available.
  // With ha, nothing changes when the store does not take it (the error).
  tav::Status inactiveNamespaceNode(Namespace& ns, Node& node);
  // Removes node from ns (and from the store), and announces its removal.
  tav::Status deleteNamespaceNode(Namespace& ns, const std::shared_ptr<Node>& node);
  // Takes back a registration that was never acknowledged: out of ns and,
  // as far as the store answers, out of the store; nobody is told. Blocks.
  void WithdrawNode(Namespace& ns, const std::shared_ptr<Node>& node);

  // Records that node's stored fields changed (registration, admission,
  // a ping's new endpoint): the store gets them in the background, so a
  // crash loses nothing acknowledged.
  void PersistNode(const Namespace& ns, const Node& node);
  // Waits until every change recorded so far is in the store.
  bool FlushStore(std::chrono::milliseconds timeout);
  // Whether changes an operator or a node is told of must first be stored
  // and copied to a replica (ha enabled).
  bool AcknowledgesWrites() const { return lease_ != nullptr; }
  // PersistNode, and with ha the write itself: made under the lease and
  // copied to a replica within kAcknowledgedWrite, or the error. Blocks:
  // never call it on a network thread.
  tav::Status StoreNode(const Namespace& ns, const Node& node);
  // With ha, removes ns's node from the store under the lease, copied to
  // a replica; otherwise nothing. Blocks like StoreNode.
  tav::Status UnstoreNode(const Namespace& ns, const Node& node);
  // With ha, the threads that wait for acknowledged writes.
  boost::asio::thread_pool& Acknowledgers() { return *acknowledgers_; }

  // The relay registry, made by Start.
  const std::shared_ptr<RelayRegistry>& Relays() const { return relays_; }

  // The bound UDP port: the configured one, or the kernel's choice for 0.
  int UdpPort() const { return udpPort_.load(); }
  // Pings the receive loop has handed to processPingMessage.
  uint64_t PingsHandled() const { return pingsHandled_.load(std::memory_order_relaxed); }
  // Events waiting for the event loop.
  size_t EventQueueDepth() const { return eventChan.size(); }
  const ServerCounters& Counters() const { return counters_; }
  // Why the server should not be sent traffic yet, or empty when it is
  // ready: start-up has completed, and the store, when one is configured,
  // answered its last round trip.
  std::string NotReadyReason() const;

 private:
  // processPingMessage; target, when set, is where the same bytes led
  // before: used while valid, and set to the record found otherwise.
  // pending, when set, takes the node's update when the event queue is
  // full (the receive loop's); without it the update waits for room.
  void handlePing(std::string_view source, const PingMessage& message, std::chrono::system_clock::time_point at,
                  PingTarget* target, PendingUpdates* pending);
  // Logs, writes through and announces what a ping changed.
  void announcePing(Namespace& ns, std::string_view id, const PingChanges& changes, PendingUpdates* pending);
  // Queues the updates pending holds while the event queue has room, each
  // from its node's state now; false while some remain.
  bool queuePendingUpdates(PendingUpdates& pending);

  tav::Status prepare();
  // Register the HTTP routes and the operator commands on their services,
  // when there are.
  void routes(tav::entry::http::Server* http, const Access& access, tav::metrics::Registry& metrics);
  void commands(tav::entry::cli::Server* command, const Access& access);
  // Loads ns's cursor and nodes from the store.
  void preloadNamespace(Namespace& ns);
  // Queues the writes of ns and all its nodes behind every write queued
  // before.
  void storeNamespace(Namespace& ns);
  // Writes every namespace, waiting a bounded time for the store.
  tav::Status writeStore();
  // Ends the loops Start began, in the reverse order, and joins them.
  void stopLoops();
  // Registers the server's metric families on registry.
  void registerMetrics(tav::metrics::Registry& registry);
  // Sends the store a round trip every kStoreProbePeriod and records its
  // outcome for readiness, until the server stops.
  void watchStore();
  // Receives datagrams until the socket is shut down.
  void udpServe();
  // Handles one datagram; whether it was a ping.
  bool receiveDatagram(std::span<uint8_t> datagram, const sockaddr_storage& from, socklen_t fromLen,
                       std::chrono::system_clock::time_point received, ReceiveState& state);
  tav::Result<int> listenUdp();
  void eventLoop();
  void broadcastEvent(const EventMessage& event);
  // The liveness sweep: marks silent nodes unavailable, tells their peers.
  void issueLoop();
  // Queues an event, waiting for room; false when the server is stopping.
  bool queueEvent(EventMessage event);

  config::Config cfg_;
  tav::CancellationPtr ctx_;
  tav::Cancellation::CancelFunc cancelFunc_;
  int udpSocket_ = -1;  // bound by Start; closed when the server is destroyed
  std::atomic<int> udpPort_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> pingsHandled_{0};
  ServerCounters counters_;
  // The registry when the host gives none, so that metrics are always kept.
  std::unique_ptr<tav::metrics::Registry> ownMetrics_;
  tav::metrics::Histogram* sweepDuration_ = nullptr;
  mutable std::shared_mutex namespaceLocker;
  std::map<std::string, std::shared_ptr<Namespace>, std::less<>> namespaces_;
  std::vector<uint8_t> secretKey_;
  std::chrono::nanoseconds timeout_{kDefaultTimeout};
  const std::chrono::milliseconds sweepPeriod_;
  tav::util::BoundedQueue<EventMessage> eventChan{kEventQueueSize};
  std::thread receiver_, sender_, sweeper_, storeWatcher_;  // in start order
  std::atomic<bool> started_{false};
  mutable std::mutex readinessLocker_;
  std::string storeFailure_;  // the last store round trip's error; empty after a success
  std::shared_ptr<RelayRegistry> relays_;
  std::unique_ptr<OperatorCommands> operators_;
  // The store, when one is configured; the writer drains into it.
  std::unique_ptr<store::Client> redis_;
  std::unique_ptr<store::Writer> writer_;
  // With ha: the lease, and a connection of their own for the writes that
  // wait for a replica, so that the writer never waits behind them.
  std::unique_ptr<store::Client> leaseStore_;  // renewals wait behind nothing else
  std::unique_ptr<LeaseKeeper> lease_;
  std::unique_ptr<store::Client> acknowledged_;
  std::mutex acknowledgedLocker_;  // one acknowledged write at a time, in order
  std::unique_ptr<boost::asio::thread_pool> acknowledgers_;
};

}  // namespace zelt
