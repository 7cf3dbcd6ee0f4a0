/*
 * Does a connection's non-blocking reads and writes, its counted close and its deadline. A
 * deadline is just a stored time: the first one set registers the connection with its thread's
 * reaper, whose single timer compares the times with the clock and shuts down sockets that are
 * due. None of this deadline state is locked, so it must stay on the connection's thread.
 */
#include "tav/entry/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <vector>

namespace tav::entry {
namespace {

std::atomic<int64_t> reaperTickMs{1000};

// The connections of one network thread that have a deadline. It holds
// them weakly, so a connection needs no goodbye however it ends, and it
// ticks only while it has some.
class Reaper {
 public:
  static Reaper& ForThisThread() {
    thread_local Reaper reaper;
    return reaper;
  }

  void Add(const std::shared_ptr<Conn>& conn, IoExecutor ex) {
    conns_.push_back(conn);
    if (!timer_) timer_.emplace(ex);
    // Arming again would cancel the pending wait, and a steady stream of new connections could
    // then put off the tick for good.
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    timer_->expires_after(std::chrono::milliseconds(reaperTickMs.load(std::memory_order_relaxed)));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // the thread is ending
      armed_ = false;
      tick();
    });
  }

  void tick() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < conns_.size();) {
      std::shared_ptr<Conn> conn = conns_[i].lock();
      if (!conn || conn->closed()) {
        // The last entry fills the gap, so i stays put to look at it next.
        conns_[i] = std::move(conns_.back());
        conns_.pop_back();
        continue;
      }
      conn->ExpireIfDue(now);
      ++i;
    }
    // A deadline 500 ms after a tick is acted on at the next one, about 500 ms late with the
    // default 1000 ms.
    if (!conns_.empty()) arm();
  }

  std::vector<std::weak_ptr<Conn>> conns_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace

void SetReaperTick(std::chrono::milliseconds tick) { reaperTickMs.store(tick.count()); }

void Conn::SetDeadline(std::chrono::steady_clock::time_point at) {
  deadline_ = at;
  // Later calls just overwrite deadline_, so the reaper holds a connection once.
  if (!reaped_) {
    reaped_ = true;
    Reaper::ForThisThread().Add(shared_from_this(), socket_.get_executor());
  }
}

void Conn::ExpireIfDue(std::chrono::steady_clock::time_point now) {
  if (expired_ || now < deadline_) return;
  expired_ = true;
  boost::system::error_code ec;
  // Reads then see the end of the stream and writes fail, whether they
  // are waiting now or come later.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  // The descriptor stays open; Close or Discard still has to release and count it.
  socket_.cancel(ec);
}

size_t Conn::TryRead(asio::mutable_buffer into, boost::system::error_code& ec) {
  ec = {};
  size_t n = TakeReplay(into);
  into += n;
  if (into.size() > 0) {
    ssize_t got = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      n += static_cast<size_t>(got);
    } else if (n == 0) {
      // With replay bytes already taken, an empty or failed recv goes unreported: 3 replayed bytes
      // and nothing waiting return 3 with ec clear.
      if (got == 0) {
        ec = asio::error::eof;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec.assign(errno, boost::system::system_category());
      }
    }
  }
  if (state_ && n > 0) state_->IncTrafficIn(static_cast<int64_t>(n));
  return n;
}

size_t Conn::TryWrite(asio::const_buffer bytes) { return TryWrite(&bytes, 1); }

size_t Conn::TryWrite(const asio::const_buffer* parts, size_t count) {
  std::array<iovec, 8> iov;
  msghdr msg{};
  // Empty parts use no slot. Of ten non-empty parts only the first eight are offered, so callers
  // must compare the returned count with what they passed.
  for (size_t i = 0; i < count && msg.msg_iovlen < iov.size(); ++i) {
    if (parts[i].size() == 0) continue;
    iov[msg.msg_iovlen++] = {const_cast<void*>(parts[i].data()), parts[i].size()};
  }
  if (msg.msg_iovlen == 0) return 0;
  msg.msg_iov = iov.data();
  ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return 0;
  if (state_) state_->IncTrafficOut(n);
  return static_cast<size_t>(n);
}

Status Conn::Close() {
  // Discard and the destructor go through the same flag, so a connection leaves Concurrency once.
  // One dropped without Discard counts as processed.
  if (closed_.exchange(true)) return {};
  if (state_) {
    state_->Concurrency.fetch_sub(1);
    state_->IncRequestProcessed(1);
  }
  boost::system::error_code ec;
  socket_.close(ec);  // sends the FIN: nothing else holds the descriptor
  if (ec) return Fail(ec.message());
  return {};
}

void Conn::Discard() {
  if (closed_.exchange(true)) return;
  if (state_) {
    state_->Concurrency.fetch_sub(1);
    state_->IncRequestDiscarded(1);
  }
  boost::system::error_code ec;
  socket_.close(ec);
}

tcp::endpoint Conn::LocalAddr() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

tcp::endpoint Conn::RemoteAddr() const {
  boost::system::error_code ec;
  return socket_.remote_endpoint(ec);
}

void ShutDownOnItsThread(std::shared_ptr<Conn> conn) {
  auto ex = conn->get_executor();
  // The handler's reference keeps the connection alive until it runs; if the socket is closed by
  // then, the errors are ignored.
  boost::asio::post(ex, [c = std::move(conn)] {
    boost::system::error_code ec;
    c->socket().cancel(ec);
    c->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  });
}

}  // namespace tav::entry
