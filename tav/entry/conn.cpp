#include "tav/entry/conn.h"

namespace tav::entry {

Status Conn::Close() {
  int32_t expected = 0;
  if (!exitFlag_.compare_exchange_strong(expected, 1)) return {};
  if (state_) {
    state_->Concurrency.fetch_sub(1);
    state_->IncRequestProcessed(1);
  }
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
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
