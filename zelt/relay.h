// The relay registry: relay servers publish their endpoints here, and
// clients follow the published list by long polling on a change counter.
//
// A relay is admitted by the address it connects from, which must be the
// address of one of the configured relay URLs; once admitted it may update
// its name and endpoints from anywhere. Entries live in memory for the life
// of the process and are never removed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/describe/class.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tav/context.h"
#include "tav/reflect/fields.h"

namespace zelt {

// One admitted relay.
struct relayPeerInfo {
  std::string ID{};
  std::string Name{};  // empty until the relay sends one
  std::string Url{};   // the configured URL whose address admitted it
  std::optional<std::vector<std::string>> Endpoints{};  // null until the relay sends some

  friend bool operator==(const relayPeerInfo&, const relayPeerInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(relayPeerInfo, (), (ID, Name, Url, Endpoints))
TAV_FIELD_TAGS(relayPeerInfo,
               {.field = "ID", .json = "id"},
               {.field = "Name", .json = "name"},
               {.field = "Url", .json = "url"},
               {.field = "Endpoints", .json = "endpoints"})

// Admitted relays in ascending byte-wise order of id.
using relayPeerInfos = std::vector<relayPeerInfo>;

// The body of a relay's update.
struct relayEndpointRequest {
  std::string ID{};
  std::string Name{};
  std::optional<std::vector<std::string>> Endpoints{};
};
BOOST_DESCRIBE_STRUCT(relayEndpointRequest, (), (ID, Name, Endpoints))
TAV_FIELD_TAGS(relayEndpointRequest,
               {.field = "ID", .json = "id"},
               {.field = "Name", .json = "name"},
               {.field = "Endpoints", .json = "endpoints"})

// The answer to a read of the registry: the list as of that sequence.
struct relayInfoResponse {
  int64_t Sequence = 0;
  relayPeerInfos Data{};
};
BOOST_DESCRIBE_STRUCT(relayInfoResponse, (), (Sequence, Data))
TAV_FIELD_TAGS(relayInfoResponse, {.field = "Sequence", .json = "sequence"}, {.field = "Data", .json = "data"})

// A configured relay URL and the address its host stands for.
struct RelayAddress {
  std::string Url;
  std::string Address;  // dotted decimal, or canonical IPv6 text
};

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), without
// port or IPv6 brackets; nothing when the text is not such a URL or names no
// host.
std::optional<std::string> RelayUrlHost(std::string_view url);


class RelayRegistry {
 public:
  explicit RelayRegistry(std::vector<std::string> relayUrls);
  RelayRegistry(const RelayRegistry&) = delete;
  RelayRegistry& operator=(const RelayRegistry&) = delete;

  // Whether some configured URL names its host rather than giving an
  // address, so that admitting a relay needs name resolution.
  bool needsResolution() const { return needsResolution_; }
  // The configured URLs that parse, in configuration order, with their
  // addresses; a host name is resolved (without blocking the thread) when
  // there is one. A name that does not resolve is reported on standard
  // output and its URL left out.
  boost::asio::awaitable<std::vector<RelayAddress>> relayAddresses() const;
  // The same when no URL needs resolution.
  const std::vector<RelayAddress>& literalAddresses() const { return literals_; }

  // The pointers below are handles for updateRelayPeer: records are never
  // removed, so they stay valid, but their fields are read only under the
  // registry's lock (getRelayPeerInfos).

  // The admitted relay of id; null when there is none.
  relayPeerInfo* findRelayPeer(std::string_view id);

  // The relay of id, admitting it when address equals the address of one of
  // candidates (the configured URLs in configuration order, resolved);
  // null when it is neither known nor matching. Lookup and admission are one
  // step.
  relayPeerInfo* getRelayPeer(std::string_view id, std::string_view address,
                              const std::vector<RelayAddress>& candidates);

  // Applies request to an admitted peer: a non-empty new name, and the
  // endpoint list when it differs as a multiset. True when something
  // changed; then the sequence has grown by one and waiting readers are
  // woken.
  bool updateRelayPeer(relayPeerInfo* peer, const relayEndpointRequest& request);

  // Copies of all admitted relays, sorted by id.
  relayPeerInfos getRelayPeerInfos() const;

  // The change counter: 0 at start, one more per effective update.
  int64_t relaySequence() const { return relaySequence_.load(); }

  // Checks once at once and then once a second (each check put off to the
  // next 50 ms tick), up to count checks, until the sequence differs from
  // sequence (true) or ctx ends (false). An update wakes the wait at once.
  // Runs on the caller's executor; blocks no thread.
  boost::asio::awaitable<bool> waitRelayChanged(tav::CancellationPtr ctx, int64_t sequence, int count);

  // Waiting readers that an update wakes at once; beyond this many, the
  // others notice a change at their next check.
  static constexpr size_t kMaxWokenWaiters = 1 << 16;
  // Long polls waiting in waitRelayChanged now.
  int64_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    size_t slot = SIZE_MAX;  // index in waiters_, or SIZE_MAX; guarded by waitersMu_
  };
  class Enlisted;

  bool enlist(const std::shared_ptr<Waiter>& w);
  void delist(Waiter& w);
  // Cuts every enlisted waiter's current wait short, on its own executor.
  void wakeWaiters();

  // A configured URL that parses: its host, and its address when the host
  // is an address literal.
  struct Target {
    std::string url;
    std::string host;
    std::optional<std::string> address;
  };
  std::vector<Target> targets_;
  std::vector<RelayAddress> literals_;
  bool needsResolution_ = false;

  mutable std::shared_mutex relayLocker;  // guards relayPeers and its records
  std::atomic<int64_t> relaySequence_{0};
  std::atomic<int64_t> waiting_{0};
  std::map<std::string, relayPeerInfo, std::less<>> relayPeers;

  std::mutex waitersMu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zelt
