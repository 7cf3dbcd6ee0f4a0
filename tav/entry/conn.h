// A connection handed to a service: it replays the bytes the gateway sniffed
// before anything else, counts traffic, and keeps a deadline. It models Asio's AsyncReadStream
// and AsyncWriteStream, so protocol engines can use it as a socket (a
// handler's cancellation slot reaches the socket operation). A Conn
// without a counters record (a direct hand-over) counts nothing.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tav/entry/state.h"
#include "tav/error.h"

namespace tav::entry {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection stays on the io_context it was accepted on. Its concrete
// executor, rather than a type-erased one, keeps everything that holds a
// copy (sockets, operations, coroutine frames) small, which idle
// connections pay for.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;

// How long a connection may take over each step of serving; the services
// set the connection's deadline from these as they go.
struct Timeouts {
  std::chrono::milliseconds idle{std::chrono::seconds(120)};  // waiting for a request
  std::chrono::milliseconds head{std::chrono::seconds(30)};   // from its first byte to its whole head
  std::chrono::milliseconds body{std::chrono::seconds(60)};   // from its head to its whole body
  std::chrono::milliseconds write{std::chrono::seconds(60)};  // the client reading the answer
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using executor_type = IoExecutor;

  Conn(Socket socket, const char* replay, size_t replay_len, std::shared_ptr<State> state)
      : socket_(std::move(socket)), replay_len_(std::min(replay_len, replay_.size())), state_(std::move(state)) {
    for (size_t i = 0; i < replay_len_; ++i) replay_[i] = replay[i];
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // Delivers replay bytes first; if room is left, one read of the socket
  // fills the rest (waiting for data as any read does).
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          asio::mutable_buffer first = FirstBuffer(bufs);
          size_t replayed = TakeReplay(first);
          first += replayed;
          if (first.size() == 0 && replayed > 0) {
            if (state_) state_->IncTrafficIn(static_cast<int64_t>(replayed));
            asio::post(socket_.get_executor(),
                       [h = std::move(handler), replayed]() mutable { std::move(h)(boost::system::error_code(), replayed); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          socket_.async_read_some(
              first, asio::bind_cancellation_slot(slot, [this, replayed, h = std::move(handler)](
                                                            boost::system::error_code ec, size_t n) mutable {
                if (state_) state_->IncTrafficIn(static_cast<int64_t>(replayed + n));
                std::move(h)(ec, replayed + n);
              }));
        },
        token, buffers);
  }

  // Completes when data can be read: at once while replay bytes remain.
  template <typename Token>
  auto async_wait_read(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (replay_pos_ < replay_len_) {
            asio::post(socket_.get_executor(),
                       [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
            return;
          }
          socket_.async_wait(Socket::wait_read, std::move(handler));
        },
        token);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          socket_.async_write_some(
              bufs, asio::bind_cancellation_slot(
                        slot, [this, h = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
                          if (state_) state_->IncTrafficOut(static_cast<int64_t>(n));
                          std::move(h)(ec, n);
                        }));
        },
        token, buffers);
  }

  // Reads what is there at once, replay bytes first, without waiting;
  // returns the count. ec is would_block when nothing is there, and eof at
  // the end of the stream.
  size_t TryRead(asio::mutable_buffer into, boost::system::error_code& ec);

  // Writes what the socket takes at once, without waiting; returns the
  // count. For short interim answers that may be skipped when they would
  // have to wait.
  size_t TryWrite(asio::const_buffer bytes);
  // The same for the buffers in turn, in one system call.
  size_t TryWrite(const asio::const_buffer* parts, size_t count);

  // Once at passes, the connection is shut down: whatever it waits for
  // fails, and so does everything after. Checked by a reaper on the
  // connection's thread (see SetReaperTick), so no timer runs per
  // operation. Call it on the connection's executor.
  void SetDeadline(std::chrono::steady_clock::time_point at);
  void SetDeadline(std::chrono::milliseconds from_now) { SetDeadline(std::chrono::steady_clock::now() + from_now); }
  // Work in progress, not idleness: no deadline.
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // Whether the deadline passed and shut the connection down.
  bool expired() const { return expired_; }
  // Shuts the connection down if its deadline has passed by now; for the
  // reaper.
  void ExpireIfDue(std::chrono::steady_clock::time_point now);

  // The first call counts the connection as processed and closes the
  // socket; later calls do nothing. Call it on the connection's executor.
  Status Close();
  // Closes a connection no service took: counted as discarded instead.
  void Discard();
  bool closed() const { return closed_.load(); }
  tcp::endpoint LocalAddr() const;
  tcp::endpoint RemoteAddr() const;

 private:
  template <typename Buffers>
  static asio::mutable_buffer FirstBuffer(const Buffers& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  size_t TakeReplay(asio::mutable_buffer into) {
    size_t n = std::min(into.size(), replay_len_ - replay_pos_);
    std::memcpy(into.data(), replay_.data() + replay_pos_, n);
    replay_pos_ += n;
    return n;
  }

  Socket socket_;
  std::array<char, 3> replay_{};
  size_t replay_len_ = 0;
  size_t replay_pos_ = 0;
  std::atomic<bool> closed_{false};
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool reaped_ = false;   // known to its thread's reaper
  bool expired_ = false;
};

// How often each network thread looks for connections past their deadline
// (1 s; tests with short timeouts shorten it).
void SetReaperTick(std::chrono::milliseconds tick);

// Cancels what conn is waiting for and shuts it down, on its own thread, so
// that a service's shutdown may call it from any thread.
void ShutDownOnItsThread(std::shared_ptr<Conn> conn);

}  // namespace tav::entry
