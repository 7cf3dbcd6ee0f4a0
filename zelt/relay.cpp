#include "zelt/relay.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include "tav/util/addr.h"

namespace zelt {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

std::optional<std::string> RelayUrlHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  // After an authority the path is empty or begins with "/": the parser
  // lets "h:70x0" and an unbracketed IPv6 address through as an authority
  // followed by a path.
  const auto path = u->encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().to_string();
    case boost::urls::host_type::name:
      if (u->host().empty()) return std::nullopt;
      return u->host();
    default:
      return std::nullopt;
  }
}

RelayRegistry::RelayRegistry(std::vector<std::string> relayUrls) {
  for (auto& url : relayUrls) {
    auto host = RelayUrlHost(url);
    if (!host) continue;  // a URL that does not parse never admits anyone
    Target t{url, *host, tav::util::addr::Canonical(*host)};
    if (t.address) {
      literals_.push_back({t.url, *t.address});
    } else {
      needsResolution_ = true;
    }
    targets_.push_back(std::move(t));
  }
}

asio::awaitable<std::vector<RelayAddress>> RelayRegistry::relayAddresses() const {
  if (!needsResolution_) co_return literals_;
  std::vector<RelayAddress> out;
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  for (const Target& t : targets_) {
    if (t.address) {
      out.push_back({t.url, *t.address});
      continue;
    }
    auto [ec, results] = co_await resolver.async_resolve(t.host, "", as_tuple(use_awaitable));
    std::optional<std::string> address;
    for (const auto& entry : results) {
      auto a = entry.endpoint().address();
      if (a.is_v4()) {
        address = a.to_string();
        break;
      }
      if (!address) address = tav::util::addr::Canonical(a.to_string());
    }
    if (!address) {
      // Reported outside the logger, as one line of its own.
      std::string line = "lookup " + t.host + ": " + (ec ? ec.message() : std::string("no such host")) + "\n";
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      continue;
    }
    out.push_back({t.url, std::move(*address)});
  }
  co_return out;
}

relayPeerInfo* RelayRegistry::findRelayPeer(std::string_view id) {
  std::shared_lock lock(relayLocker);
  auto it = relayPeers.find(id);
  return it == relayPeers.end() ? nullptr : &it->second;
}

relayPeerInfo* RelayRegistry::getRelayPeer(std::string_view id, std::string_view address,
                                           const std::vector<RelayAddress>& candidates) {
  std::unique_lock lock(relayLocker);
  if (auto it = relayPeers.find(id); it != relayPeers.end()) return &it->second;
  for (const RelayAddress& c : candidates) {
    if (c.Address != address) continue;
    auto [it, inserted] = relayPeers.emplace(std::string(id), relayPeerInfo{.ID = std::string(id), .Url = c.Url});
    return &it->second;
  }
  return nullptr;
}

namespace {

bool SameMultiset(const std::optional<std::vector<std::string>>& a,
                  const std::optional<std::vector<std::string>>& b) {
  static const std::vector<std::string> kNone;
  const auto& x = a ? *a : kNone;
  const auto& y = b ? *b : kNone;
  if (x.size() != y.size()) return false;
  auto xs = x, ys = y;
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  return xs == ys;
}

}  // namespace

bool RelayRegistry::updateRelayPeer(relayPeerInfo* peer, const relayEndpointRequest& request) {
  bool changed = false;
  {
    std::unique_lock lock(relayLocker);
    if (!request.Name.empty() && request.Name != peer->Name) {
      peer->Name = request.Name;
      changed = true;
    }
    if (!SameMultiset(peer->Endpoints, request.Endpoints)) {
      peer->Endpoints = request.Endpoints;
      changed = true;
    }
    if (changed) relaySequence_.fetch_add(1);
  }
  if (changed) wakeWaiters();
  return changed;
}

relayPeerInfos RelayRegistry::getRelayPeerInfos() const {
  relayPeerInfos out;
  {
    std::shared_lock lock(relayLocker);
    out.reserve(relayPeers.size());
    for (const auto& [id, peer] : relayPeers) out.push_back(peer);
  }
  // The map's order is already byte-wise by id; sorting states the promise
  // rather than relying on the container.
  std::sort(out.begin(), out.end(), [](const relayPeerInfo& a, const relayPeerInfo& b) { return a.ID < b.ID; });
  return out;
}

// Keeps a waiter on the list for the length of one wait.
class RelayRegistry::Enlisted {
 public:
  Enlisted(RelayRegistry& r, const std::shared_ptr<Waiter>& w) : r_(r), w_(w), on_(r.enlist(w)) {}
  ~Enlisted() {
    if (on_) r_.delist(*w_);
  }
  Enlisted(const Enlisted&) = delete;
  Enlisted& operator=(const Enlisted&) = delete;

 private:
  RelayRegistry& r_;
  std::shared_ptr<Waiter> w_;
  bool on_;
};

bool RelayRegistry::enlist(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(waitersMu_);
  if (waiters_.size() >= kMaxWokenWaiters) return false;
  w->slot = waiters_.size();
  waiters_.push_back(w);
  return true;
}

void RelayRegistry::delist(Waiter& w) {
  std::lock_guard lock(waitersMu_);
  size_t slot = w.slot;
  if (slot >= waiters_.size() || waiters_[slot].get() != &w) return;
  if (slot + 1 != waiters_.size()) {
    waiters_[slot] = std::move(waiters_.back());
    waiters_[slot]->slot = slot;
  }
  waiters_.pop_back();
  w.slot = SIZE_MAX;
}

void RelayRegistry::wakeWaiters() {
  // One hand-over per executor rather than per waiter: the waiters sit on
  // a couple of network threads.
  std::vector<std::pair<asio::any_io_executor, std::vector<std::shared_ptr<Waiter>>>> batches;
  {
    std::lock_guard lock(waitersMu_);
    for (const auto& w : waiters_) {
      const auto& ex = w->timer.get_executor();
      auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == ex; });
      if (it == batches.end()) it = batches.insert(batches.end(), {ex, {}});
      it->second.push_back(w);
    }
  }
  for (auto& [ex, batch] : batches) {
    asio::post(ex, [batch = std::move(batch)] {
      for (const auto& w : batch) w->timer.cancel();
    });
  }
}

namespace {

// The granularity at which the checks of waiting readers are gathered.
constexpr std::chrono::milliseconds kCheckTick{50};

// t, or the next multiple of kCheckTick after it.
std::chrono::steady_clock::time_point OnTick(std::chrono::steady_clock::time_point t) {
  auto off = t.time_since_epoch() % kCheckTick;
  return off == off.zero() ? t : t + (kCheckTick - off);
}

}  // namespace

asio::awaitable<bool> RelayRegistry::waitRelayChanged(tav::CancellationPtr ctx, int64_t sequence, int count) {
  using Clock = std::chrono::steady_clock;
  // The first check is due at once: answer it without a timer.
  if (ctx && ctx->Cancelled()) co_return false;
  if (relaySequence_.load() != sequence) co_return true;
  if (count <= 1) co_return false;

  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  Enlisted enlisted(*this, waiter);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  struct Counted {
    std::atomic<int64_t>& n;
    ~Counted() { n.fetch_sub(1, std::memory_order_relaxed); }
  } counted{waiting_};
  // The timer belongs to this executor's thread: the context's end reaches
  // it by a hand-over, never directly from the cancelling thread.
  tav::Subscription sub;
  if (ctx) {
    sub = ctx->OnCancel([waiter, ex] { asio::post(ex, [waiter] { waiter->timer.cancel(); }); });
  }
  // Checks fall on whole seconds from the first; a wake by an update or by
  // the context comes between them and does not move them. Each is put off
  // to the next shared tick, so that thousands of waiting readers wake
  // their thread a few times a second rather than once each.
  auto due = Clock::now();
  for (int checks = 1;;) {
    due += std::chrono::seconds(1);
    const auto at = OnTick(due);
    waiter->timer.expires_at(at);
    for (;;) {
      co_await waiter->timer.async_wait(as_tuple(use_awaitable));
      if (ctx && ctx->Cancelled()) co_return false;
      if (relaySequence_.load() != sequence) co_return true;
      if (Clock::now() >= at) break;
      waiter->timer.expires_at(at);  // woken early by something else: keep waiting
    }
    if (++checks >= count) co_return false;
  }
}

}  // namespace zelt
