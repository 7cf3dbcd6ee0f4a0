// A virtual listener: the gateway hands it the connections whose first bytes
// match its features, and a service accepts them from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "tav/entry/conn.h"
#include "tav/error.h"

namespace tav::entry {

// The error Accept gives once the listener is closed.
inline constexpr const char* kClosedPipe = "io: read/write on closed pipe";

class Listener {
 public:
  Listener(asio::any_io_executor ex, tcp::endpoint addr, std::shared_ptr<State> state);
  ~Listener();

  // The next handed-over connection, or the closed-pipe error once closed.
  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept();
  // The first call closes the listener; connections still queued are closed
  // and counted as discarded, since nobody will take them.
  void Close();
  bool closed() const { return closed_.load(); }
  tcp::endpoint Addr() const { return addr_; }
  // Connections waiting in the queue for Accept.
  int Queued() const { return queued_.load(); }

  // Queues conn, waiting for room, or gives it to the hand-off when one is
  // set. When the listener is (or gets) closed first, the connection is
  // closed and counted as discarded.
  asio::awaitable<void> Receive(std::shared_ptr<Conn> conn);
  // Gives conn to the hand-off when one is set and the listener is open;
  // false (conn untouched) otherwise.
  bool TryHandoff(std::shared_ptr<Conn>& conn);

  // A service that starts each connection on the connection's own thread
  // sets a hand-off: from then on connections go to it, instead of the
  // queue that Accept takes from on the listener's thread. Those queued
  // before stay for Accept. It is called from any network thread, several
  // at once, and must only start the work on conn's executor.
  using Handoff = std::function<void(std::shared_ptr<Conn>)>;
  void SetHandoff(Handoff handoff);

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Conn>)>;
  void Discard(const std::shared_ptr<Conn>& conn);
  void Drain();

  tcp::endpoint addr_;
  Channel ch_;
  std::atomic<bool> closed_{false};
  std::atomic<int> queued_{0};
  std::mutex handoffMu_;
  std::shared_ptr<const Handoff> handoff_;
  std::shared_ptr<State> state_;
};

}  // namespace tav::entry
