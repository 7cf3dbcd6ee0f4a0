#include "tav/entry/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tav/pkg/log/log.h"
#include "tav/util/addr.h"
#include "tav/util/sys.h"

namespace tav::entry {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

Result<tcp::endpoint> ParseListenAddress(const std::string& address) {
  auto hp = util::addr::SplitHostPort(address);
  if (!hp) return Fail("address " + address + ": " + hp.error().text());
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(hp->port, &used);
    if (used != hp->port.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail("address " + address + ": invalid port");
  }
  if (hp->host.empty()) return tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  // A host name is resolved once, at start-up.
  auto addresses = util::addr::Resolve(hp->host, AF_UNSPEC);
  if (!addresses) return std::unexpected(addresses.error());
  return tcp::endpoint(addresses->front(), static_cast<uint16_t>(port));
}

Gateway::Gateway(IoPool& io, std::string address) : io_(io), address_(std::move(address)) {}

Gateway::~Gateway() { Stop(); }

namespace {

// Every network thread accepts on a listening socket of its own, bound to
// the same address: the kernel spreads new connections over them, and no
// connection has to move from the accepting thread to its own.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Opens, binds and (unless probing) listens; on failure, the step that
// failed ("socket", "setsockopt", "bind", "listen") and its error.
const char* OpenListener(tcp::acceptor& a, const tcp::endpoint& ep, bool reuse_port, bool probe,
                   boost::system::error_code& ec) {
  a.open(ep.protocol(), ec);
  if (ec) return "socket";
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && reuse_port) a.set_option(ReusePort(true), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (ec) return "setsockopt";
  a.bind(ep, ec);
  if (ec) return "bind";
  if (probe) return nullptr;
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen";
  // The accept loops take connections without waiting while the backlog
  // has some.
  a.non_blocking(true, ec);
  return ec ? "setsockopt" : nullptr;
}

}  // namespace

Status Gateway::Start(CancellationPtr ctx) {
  if (Status st = Listen(std::move(ctx)); !st) return st;
  Accept();
  return {};
}

Status Gateway::Listen(CancellationPtr ctx) {
  auto [c, cancel] = Cancellation::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  auto ep = ParseListenAddress(address_);
  if (!ep) return Fail("listen tcp " + address_ + ": " + ep.error().text());
  auto failed = [&](const char* step, const boost::system::error_code& ec) {
    return Fail("listen tcp " + address_ + ": " + step + ": " + ec.message());
  };
  boost::system::error_code ec;
  // A successor must be able to join this gateway's sockets should it
  // ever be frozen: with a handover they are shared even when alone.
  const bool shared = io_.size() > 1 || handover_;
  tcp::endpoint bound = *ep;
  bool held = false;
  if (shared) {
    // Sockets sharing a port admit any socket of this user that asks to
    // share it too. A plain bind first still finds the port in use (by
    // another instance, say) and takes the port for port 0.
    tcp::acceptor probe(io_.At(0));
    if (const char* step = OpenListener(probe, *ep, false, true, ec)) {
      held = handover_ && ec == asio::error::address_in_use;
      if (!held) return failed(step, ec);
    } else {
      bound = probe.local_endpoint(ec);
      if (ec) return failed("bind", ec);
    }
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (size_t i = 0; i < io_.size(); ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_.At(i));
    if (const char* step = OpenListener(*acceptor, bound, shared, false, ec)) return failed(step, ec);
    acceptors.push_back(std::move(acceptor));
  }
  if (handover_) {
    // The predecessor is the same server on the same machine: it holds as
    // many sockets as this one, ahead of ours in the group. Past them is
    // ours; once they close, the kernel spreads over ours again.
    const auto n = static_cast<unsigned>(acceptors.size());
    if (int err = util::sys::SteerReusePort(acceptors[0]->native_handle(), n, n)) {
      return Fail("listen tcp " + address_ + ": setsockopt: " + std::strerror(err));
    }
    if (held) log::Infof("listen tcp %s: the port is still held; new connections come here", address_);
  }
  local_ = acceptors[0]->local_endpoint(ec);
  acceptors_ = std::move(acceptors);
  sniffing_ = std::make_unique<Semaphore>(io_.At(0), kMaxSniffing);
  return {};
}

void Gateway::Accept() {
  if (acceptors_.empty() || stopped_.load()) return;
  state_->Processing.store(1);
  state_->Accepting.store(1);
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    waitGroup_.Add();
    Spawn(io_.At(i).get_executor(), acceptLoop(i), "gateway accept loop");
  }
}

void Gateway::closeAcceptors(boost::system::error_code* first_error) {
  // Each acceptor belongs to its context's thread: close it there, or here
  // once no thread runs the context any more.
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    auto& a = acceptors_[i];
    if (io_.At(i).stopped()) {
      boost::system::error_code ec;
      if (a->is_open()) a->close(ec);
      continue;
    }
    auto closed = asio::post(a->get_executor(), asio::use_future([&a] {
                               boost::system::error_code ec;
                               if (a->is_open()) a->close(ec);
                               return ec;
                             }))
                      .get();
    if (first_error && closed && !*first_error) *first_error = closed;
  }
}

Status Gateway::Stop() {
  if (stopped_.exchange(true)) return {};
  if (acceptors_.empty()) return {};
  cancel_(Error(kClosedPipe));
  boost::system::error_code closed;
  closeAcceptors(&closed);
  // Tasks on a stopped context never end: nothing is left to wait for.
  if (!io_.At(0).stopped()) waitGroup_.Wait();
  state_->Processing.store(0);
  if (closed) return Fail(closed.message());
  return {};
}

Status Gateway::Bind(const std::string& feature, const std::shared_ptr<Listener>& listener) {
  if (feature.size() < 3) return Fail("short feature");
  if (!listener) return Fail("invalid listener");
  std::lock_guard lock(listenersLocker_);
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
  std::lock_guard lock(listenersLocker_);
  for (const auto& e : listeners_) {
    if (std::memcmp(e.feature.data(), prefix, 3) == 0) return e.listener;
  }
  return nullptr;
}

namespace {

// What a connection has sent of its first bytes, read without waiting.
struct Peeked {
  std::array<char, 3> bytes;
  size_t got = 0;
  bool failed = false;  // closed or broken before sending them
};

Peeked Peek(Socket& socket) {
  Peeked p;
  ssize_t n = ::recv(socket.native_handle(), p.bytes.data(), p.bytes.size(), MSG_DONTWAIT);
  if (n > 0) p.got = static_cast<size_t>(n);
  p.failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  return p;
}

}  // namespace

void Gateway::take(Socket socket) {
  boost::system::error_code ec;
  // Answers go out as soon as they are written, not when the client's
  // delayed acknowledgement arrives.
  socket.set_option(tcp::no_delay(true), ec);
  if (auto direct = direct_.load()) {
    releaseSniffSlot();
    auto conn = std::make_shared<Conn>(std::move(socket), nullptr, 0, nullptr);
    if (!direct->TryHandoff(conn)) {
      auto ex = conn->get_executor();
      Spawn(ex, direct->Receive(std::move(conn)), "gateway hand-over");
    }
    return;
  }
  state_->IncRequest(1);
  state_->Concurrency.fetch_add(1);
  // Most clients have sent their first bytes by the time they are
  // accepted: those are matched here, without a task of their own; a task
  // with a deadline waits for the others.
  Peeked p = Peek(socket);
  if (p.failed || p.got == 3) {
    releaseSniffSlot();
    handOver(std::move(socket), p.failed ? nullptr : p.bytes.data());
    return;
  }
  waitGroup_.Add();
  auto ex = socket.get_executor();
  Spawn(ex, sniff(std::move(socket), p.bytes, p.got), "gateway sniff");
}

void Gateway::releaseSniffSlot() {
  sniffing_->try_receive([](boost::system::error_code) {});
}

namespace {

// The listener itself is gone: nothing to retry.
bool ListenerClosed(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

asio::awaitable<bool> Gateway::backOff(tcp::acceptor& acceptor, std::chrono::milliseconds& wait,
                                       const boost::system::error_code& ec) {
  acceptFailures_.fetch_add(1, std::memory_order_relaxed);
  if (wait.count() == 0) {
    wait = backoffMin_;
    if (failing_.fetch_add(1) == 0) log::Warnf("gateway accept error: %s; retrying", ec.message());
  }
  asio::steady_timer timer(acceptor.get_executor(), wait);
  co_await (timer.async_wait(as_tuple(use_awaitable)) || WaitCancelled(ctx_));
  wait = std::min(wait * 2, backoffMax_);
  co_return !ctx_->Cancelled() && acceptor.is_open();
}

asio::awaitable<void> Gateway::acceptLoop(size_t i) {
  tcp::acceptor& acceptor = *acceptors_[i];
  std::chrono::milliseconds backoff{0};  // 0 while accepting works
  for (;;) {
    // A slot among the connections being sniffed; waits while all are taken.
    if (!sniffing_->try_send(boost::system::error_code())) {
      auto [sem_ec] = co_await sniffing_->async_send(boost::system::error_code(), as_tuple(use_awaitable));
      if (sem_ec) break;
    }
    if (ctx_->Cancelled()) break;
    // Take what is waiting in the backlog without a trip through the event
    // loop per connection (a full loop of everything else's handlers under
    // load), and wait only when the backlog is empty.
    Socket socket(io_.At(i).get_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await acceptor.async_accept(socket, as_tuple(use_awaitable));
    }
    if (ec) {
      releaseSniffSlot();
      // Out of descriptors or buffers, or a client that left before it was
      // taken: the port stays open and accepting resumes once the cause
      // has passed (connections that close give descriptors back).
      if (ListenerClosed(ec) || !co_await backOff(acceptor, backoff, ec)) break;
      continue;
    }
    if (backoff.count() != 0) {
      backoff = std::chrono::milliseconds(0);
      if (failing_.fetch_sub(1) == 1) log::Infof("gateway accepting again");
    }
    take(std::move(socket));
  }
  if (backoff.count() != 0) failing_.fetch_sub(1);
  // Accepting is all or nothing: one loop's end ends the others.
  if (state_->Accepting.exchange(0) == 1 && !stopped_.load()) {
    for (auto& a : acceptors_) {
      asio::post(a->get_executor(), [&a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    }
  }
  waitGroup_.Finish();
}

asio::awaitable<void> Gateway::sniff(Socket socket, std::array<char, 3> prefix, size_t got) {
  asio::steady_timer deadline(socket.get_executor(), deadline_);
  auto read = asio::async_read(socket, asio::buffer(prefix.data() + got, 3 - got), as_tuple(use_awaitable));
  auto result = co_await (std::move(read) || deadline.async_wait(as_tuple(use_awaitable)) || WaitCancelled(ctx_));
  bool failed = true;
  if (result.index() == 0) {
    auto [ec, n] = std::get<0>(result);
    failed = ec || got + n != 3;
  }
  releaseSniffSlot();
  handOver(std::move(socket), failed ? nullptr : prefix.data());
  waitGroup_.Finish();
}

// Runs on the socket's own thread: its accept loop's or its sniff's.
void Gateway::handOver(Socket socket, const char* prefix) {
  std::shared_ptr<Listener> target = prefix ? match(prefix) : nullptr;
  if (!target) {
    state_->Concurrency.fetch_sub(1);
    state_->IncRequestDiscarded(1);
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(socket), prefix, 3, state_);
  if (target->TryHandoff(conn)) return;
  auto ex = conn->get_executor();
  Spawn(ex, target->Receive(std::move(conn)), "gateway hand-over");
}

}  // namespace tav::entry
