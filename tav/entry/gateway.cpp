#include "tav/entry/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

namespace tav::entry {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

Result<tcp::endpoint> ParseListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail("address " + address + ": invalid port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    // A host name: resolve it once, synchronously, at start-up.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port_text, ec);
    if (ec || results.empty()) return Fail("lookup " + host + ": " + ec.message());
    return results.begin()->endpoint();
  }
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

Gateway::Gateway(IoPool& io, std::string address) : io_(io), address_(std::move(address)) {}

Gateway::~Gateway() { Stop(); }

Status Gateway::Start(ContextPtr ctx) {
  auto [c, cancel] = CancelContext::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  auto ep = ParseListenAddress(address_);
  if (!ep) return Fail("listen tcp " + address_ + ": " + ep.error().text());
  auto acceptor = std::make_unique<tcp::acceptor>(io_.At(0));
  boost::system::error_code ec;
  const char* step = "socket";
  acceptor->open(ep->protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
  }
  if (!ec) {
    step = "bind";
    acceptor->bind(*ep, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Fail("listen tcp " + address_ + ": " + step + ": " + ec.message());
  local_ = acceptor->local_endpoint(ec);
  acceptor_ = std::move(acceptor);
  sniffing_ = std::make_unique<Semaphore>(io_.At(0), kMaxSniffing);
  state_->Processing.store(1);
  state_->Accepting.store(1);
  waitGroup_.Add();
  Spawn(io_.At(0).get_executor(), acceptLoop(), "gateway accept loop");
  return {};
}

Status Gateway::Stop() {
  int32_t expected = 0;
  if (!exitFlag_.compare_exchange_strong(expected, 1)) return {};
  if (!acceptor_) return {};
  cancel_(Error(kClosedPipe));
  // The acceptor belongs to its context's thread: close it there.
  auto closed = asio::post(acceptor_->get_executor(), asio::use_future([this] {
                             boost::system::error_code ec;
                             acceptor_->close(ec);
                             return ec;
                           }))
                    .get();
  waitGroup_.Wait();
  state_->Processing.store(0);
  if (closed) return Fail(closed.message());
  return {};
}

Status Gateway::Bind(const std::string& feature, const std::shared_ptr<Listener>& listener) {
  if (feature.size() < 3) return Fail("short feature");
  if (!listener) return Fail("invalid listener");
  std::lock_guard lock(listenersMu_);
  for (auto& e : listeners_) {
    if (e.feature == feature) {
      e.listener = listener;
      return {};
    }
  }
  listeners_.push_back({feature, listener});
  return {};
}

std::shared_ptr<Listener> Gateway::Apply(const std::vector<std::string>& features) {
  auto l = std::make_shared<Listener>(io_.At(0).get_executor(), local_, state_);
  for (const auto& f : features) {
    if (f.size() > 2) (void)Bind(f, l);
  }
  return l;
}

void Gateway::Direct(std::shared_ptr<Listener> listener) { direct_.store(std::move(listener)); }

std::shared_ptr<Listener> Gateway::match(const char* prefix) {
  std::lock_guard lock(listenersMu_);
  for (const auto& e : listeners_) {
    if (std::memcmp(e.feature.data(), prefix, 3) == 0) return e.listener;
  }
  return nullptr;
}

asio::awaitable<void> Gateway::acceptLoop() {
  for (;;) {
    // A slot among the connections being sniffed; waits while all are taken.
    auto [sem_ec] = co_await sniffing_->async_send(boost::system::error_code(), as_tuple(use_awaitable));
    if (sem_ec || ctx_->Done()) break;
    auto [ec, socket] = co_await acceptor_->async_accept(io_.Next(), as_tuple(use_awaitable));
    if (ec) {
      sniffing_->try_receive([](boost::system::error_code) {});
      break;
    }
    if (auto direct = direct_.load()) {
      sniffing_->try_receive([](boost::system::error_code) {});
      auto conn = std::make_unique<Conn>(std::move(socket), nullptr, 0, nullptr);
      auto ex = conn->get_executor();
      Spawn(ex, direct->Receive(std::move(conn)), "gateway hand-over");
      continue;
    }
    state_->IncRequest(1);
    waitGroup_.Add();
    auto ex = socket.get_executor();
    Spawn(ex, sniff(std::move(socket)), "gateway sniff");
  }
  state_->Accepting.store(0);
  waitGroup_.DoneOne();
}

asio::awaitable<void> Gateway::sniff(tcp::socket socket) {
  state_->Concurrency.fetch_add(1);
  char prefix[3];
  asio::steady_timer deadline(socket.get_executor(), deadline_);
  auto read = asio::async_read(socket, asio::buffer(prefix, 3), as_tuple(use_awaitable));
  auto result = co_await (std::move(read) || deadline.async_wait(as_tuple(use_awaitable)) || Done(ctx_));
  sniffing_->try_receive([](boost::system::error_code) {});
  std::shared_ptr<Listener> target;
  if (result.index() == 0) {
    auto [ec, n] = std::get<0>(result);
    if (!ec && n == 3) target = match(prefix);
  }
  if (!target) {
    state_->Concurrency.fetch_sub(1);
    state_->IncRequestDiscarded(1);
    boost::system::error_code ignored;
    socket.close(ignored);
    waitGroup_.DoneOne();
    co_return;
  }
  auto conn = std::make_unique<Conn>(std::move(socket), prefix, 3, state_);
  waitGroup_.DoneOne();
  co_await target->Receive(std::move(conn));
}

}  // namespace tav::entry
