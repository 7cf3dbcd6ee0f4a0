// The connection gateway owns the one TCP port of the process and shares it
// between services that speak different protocols: it reads the first three
// bytes of each connection and hands the connection, bytes replayed, to the
// service that registered those bytes ("features").
//
// A connection whose first bytes are there when it is accepted is matched
// at once, without waiting; any other is sniffed by a task of its own with
// its own 30-second deadline, so silent clients cannot stall the port. At
// most kMaxSniffing are sniffed at once, beyond which the accept loop waits.
//
// Accepting fails for want of resources (descriptors, buffers) or because
// a client gave up: the loop waits and tries again, with a back-off from
// 5 ms doubling to 1 s. Only closing the listener ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/entry/listener.h"
#include "tav/entry/state.h"
#include "tav/error.h"
#include "tav/runtime.h"
#include "tav/util/waitgroup.h"

namespace tav::entry {

inline constexpr size_t kMaxSniffing = 4096;

class Gateway {
 public:
  // A gateway for the listen text ("10.0.0.5:18080", "[::1]:18080", ":18080").
  Gateway(IoPool& io, std::string address);
  ~Gateway();

  // Listen, then Accept.
  Status Start(CancellationPtr ctx);
  // Listens, one socket per network thread on the same address; returns
  // the listen error. Clients wait in the backlog until Accept.
  Status Listen(CancellationPtr ctx);
  // Starts an accept loop on each listening socket.
  void Accept();
  // Stops accepting and sniffing and waits for those tasks; returns the
  // outcome of closing the TCP listener. A second call does nothing.
  Status Stop();

  // Routes connections starting with feature's first 3 bytes to listener;
  // the same feature again replaces the listener in place.
  Status Bind(const std::string& feature, const std::shared_ptr<Listener>& listener);
  // A new listener bound to every feature of 3 or more bytes.
  std::shared_ptr<Listener> Apply(const std::vector<std::string>& features);
  // Every new connection goes to listener unsniffed and uncounted.
  void Direct(std::shared_ptr<Listener> listener);

  const std::shared_ptr<State>& state() const { return state_; }
  // Accepts that failed and were retried.
  int64_t AcceptFailures() const { return acceptFailures_.load(std::memory_order_relaxed); }
  tcp::endpoint LocalAddr() const { return local_; }
  // How long a connection may take to send its first 3 bytes.
  void SetSniffDeadline(std::chrono::milliseconds d) { deadline_ = d; }
  // Whether a predecessor of this server may still hold the port, frozen
  // before it could let go (a standby taking over on the same machine).
  // The port is then shared with it, and new connections are steered to
  // this gateway's sockets. Call before Listen.
  void SetPortHandover(bool on) { handover_ = on; }
  // The back-off after a failed accept: from min, doubling up to max.
  void SetAcceptBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max) {
    backoffMin_ = min;
    backoffMax_ = max;
  }

 private:
  struct Entry {
    std::string feature;
    std::shared_ptr<Listener> listener;
  };
  using Semaphore = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Accepts on acceptors_[i], onto the i-th context.
  asio::awaitable<void> acceptLoop(size_t i);
  // Waits out the back-off after a failed accept; false when the gateway
  // stops meanwhile.
  asio::awaitable<bool> backOff(tcp::acceptor& acceptor, std::chrono::milliseconds& wait,
                                const boost::system::error_code& ec);
  // Hands an accepted connection on: to the direct listener, to the
  // listener its first bytes select, or to a sniff that waits for them.
  void take(Socket socket);
  void releaseSniffSlot();
  void closeAcceptors(boost::system::error_code* first_error);
  // Waits, up to the deadline, for the rest of the first 3 bytes.
  asio::awaitable<void> sniff(Socket socket, std::array<char, 3> prefix, size_t got);
  // Hands the connection to the listener its first bytes select, or
  // discards it (no prefix: it sent fewer than 3 bytes).
  void handOver(Socket socket, const char* prefix);
  std::shared_ptr<Listener> match(const char* prefix);

  IoPool& io_;
  std::string address_;
  CancellationPtr ctx_;
  Cancellation::CancelFunc cancel_;
  // One per network thread, all on the same address.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  tcp::endpoint local_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex listenersLocker_;
  std::vector<Entry> listeners_;
  std::atomic<std::shared_ptr<Listener>> direct_;
  std::unique_ptr<Semaphore> sniffing_;
  util::WaitGroup waitGroup_;
  std::chrono::milliseconds deadline_{std::chrono::seconds(30)};
  bool handover_ = false;
  std::chrono::milliseconds backoffMin_{5};
  std::chrono::milliseconds backoffMax_{1000};
  // Accept loops waiting out a failure: the first to fail warns, the last
  // to recover says so.
  std::atomic<int> failing_{0};
  std::atomic<int64_t> acceptFailures_{0};
  std::atomic<bool> stopped_{false};
};

// Parses a listen text into an endpoint; an empty host is every interface.
Result<tcp::endpoint> ParseListenAddress(const std::string& address);

}  // namespace tav::entry
