#include "tav/entry/conn.h"

#include <sys/socket.h>

namespace tav::entry {

size_t Conn::TryWrite(asio::const_buffer bytes) {
  ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return 0;
  if (state_) state_->IncTrafficOut(n);
  return static_cast<size_t>(n);
}

Status Conn::Close() {
  int32_t expected = 0;
  if (!exitFlag_.compare_exchange_strong(expected, 1)) return {};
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
  int32_t expected = 0;
  if (!exitFlag_.compare_exchange_strong(expected, 1)) return;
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

}  // namespace tav::entry
