/*
 * Passes connections to a service, either through a channel of ten that Accept reads or straight
 * to a hand-off, which Receive tries first. The queued count rises before a send and falls on each
 * receive or failed send. Closing sets the flag before draining, and Receive checks it again after
 * sending, so neither side leaves a connection stranded.
 */
#include "tav/entry/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tav::entry {

Listener::Listener(asio::any_io_executor ex, tcp::endpoint addr, std::shared_ptr<State> state)
    : addr_(addr), ch_(std::move(ex), 10), state_(std::move(state)) {}

Listener::~Listener() { Close(); }

asio::awaitable<Result<std::shared_ptr<Conn>>> Listener::Accept() {
  if (closed()) co_return Fail(kClosedPipe);
  auto [ec, conn] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !conn) co_return Fail(kClosedPipe);
  queued_.fetch_sub(1);
  co_return conn;
}

void Listener::Discard(const std::shared_ptr<Conn>& conn) {
  // Runs on the connection's own executor; the captured pointer keeps it alive until then.
  asio::dispatch(conn->get_executor(), [conn] { conn->Discard(); });
}

void Listener::Drain() {
  for (;;) {
    std::shared_ptr<Conn> conn;
    bool got = ch_.try_receive([&](boost::system::error_code, std::shared_ptr<Conn> c) { conn = std::move(c); });
    if (!got) break;
    queued_.fetch_sub(1);
    if (conn) Discard(conn);
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  Drain();
  ch_.cancel();  // wakes accepting services and waiting senders
  ch_.close();
  // A send may have landed between the first drain and the close.
  Drain();
}

void Listener::SetHandoff(Handoff handoff) {
  auto h = std::make_shared<const Handoff>(std::move(handoff));
  std::lock_guard lock(handoffMu_);
  handoff_ = std::move(h);
}

bool Listener::TryHandoff(std::shared_ptr<Conn>& conn) {
  if (closed()) return false;
  std::shared_ptr<const Handoff> handoff;
  {
    std::lock_guard lock(handoffMu_);
    // Copied under the lock but called outside it, so calls can overlap and a replaced hand-off
    // lives until its last call returns.
    handoff = handoff_;
  }
  if (!handoff) return false;
  (*handoff)(std::move(conn));
  return true;
}

asio::awaitable<void> Listener::Receive(std::shared_ptr<Conn> conn) {
  if (TryHandoff(conn)) co_return;
  if (!closed()) {
    queued_.fetch_add(1);  // before the send: a receiver may take it at once
    auto [ec] = co_await ch_.async_send(boost::system::error_code(), conn, asio::as_tuple(asio::use_awaitable));
    if (ec) queued_.fetch_sub(1);
    if (!ec) {
      if (closed()) Drain();  // closed while we were queued: nobody will accept it
      co_return;
    }
  }
  // The send got a copy, so conn is still set here.
  Discard(conn);
}

}  // namespace tav::entry
