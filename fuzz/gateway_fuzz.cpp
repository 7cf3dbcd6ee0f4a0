// The gateway's sniffing: a real gateway on a loopback port, with the HTTP
// service's features and the command service's "CLI" bound to listeners of
// their own. Each input is one connection: the first byte says where the
// rest is cut in two writes (so that the first bytes arrive whole or in
// pieces), the rest is what the client sends before it stops sending.
//
// Checked: a connection whose first three bytes are a feature reaches that
// feature's listener, and reading it gives every byte sent, the sniffed
// ones replayed first; any other is closed and counted as discarded; the
// gateway's count of open connections is back to zero after each.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "tav/entry/gateway.h"

namespace asio = boost::asio;
namespace entry = tav::entry;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kHttp = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

// The connection a listener was handed, and which listener.
struct Handed {
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<entry::Conn> conn;
  int listener = -1;
};

struct Rig {
  tav::IoPool io{1};
  std::unique_ptr<entry::Gateway> gateway;
  Handed handed;
  asio::ip::tcp::endpoint at;

  Rig() {
    gateway = std::make_unique<entry::Gateway>(io, "127.0.0.1:0");
    FUZZ_CHECK(gateway->Start(tav::Cancellation::Background()));
    at = gateway->LocalAddr();
    const std::shared_ptr<entry::Listener> listeners[] = {gateway->Apply(kHttp), gateway->Apply({"CLI"})};
    for (int i = 0; i < 2; ++i) {
      listeners[i]->SetHandoff([this, i](std::shared_ptr<entry::Conn> conn) {
        std::lock_guard lock(handed.mu);
        handed.conn = std::move(conn);
        handed.listener = i;
        handed.changed.notify_all();
      });
    }
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

// The listener the first three bytes select: 0 for HTTP, 1 for commands.
int Expected(std::string_view sent) {
  if (sent.size() < 3) return -1;
  for (const std::string& f : kHttp) {
    if (sent.substr(0, 3) == std::string_view(f).substr(0, 3)) return 0;
  }
  return sent.substr(0, 3) == "CLI" ? 1 : -1;
}

int Connect(const asio::ip::tcp::endpoint& at) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINTR) {
    // libFuzzer's alarm interrupted the call; the connection goes on in the
    // background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 && (p.revents & POLLOUT) != 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect to the gateway: %s\n", std::strerror(errno));
    FUZZ_CHECK(false);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Closes with a reset, so that no closed connection waits out TIME_WAIT
// and a long run does not use up the port range: the client never sends a
// FIN after the gateway has closed its side.
void Reset(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// All bytes the service reads from conn, up to n.
std::string ReadConn(const std::shared_ptr<entry::Conn>& conn, size_t n) {
  auto read = asio::co_spawn(
      conn->get_executor(),
      [conn, n]() -> asio::awaitable<std::string> {
        std::string got;
        char chunk[256];
        while (got.size() < n) {
          auto [ec, k] = co_await conn->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          // The replayed bytes come with the error of the socket read that
          // followed them in the same call.
          got.append(chunk, k);
          if (ec) break;
        }
        co_return got;
      },
      asio::use_future);
  FUZZ_CHECK(read.wait_for(5s) == std::future_status::ready);
  return read.get();
}

void CloseConn(const std::shared_ptr<entry::Conn>& conn) {
  auto closed = asio::post(conn->get_executor(), asio::use_future([conn] {
                             boost::system::error_code ec;
                             conn->socket().set_option(asio::socket_base::linger(true, 0), ec);
                             (void)conn->Close();
                           }));
  FUZZ_CHECK(closed.wait_for(5s) == std::future_status::ready);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  Rig& rig = TheRig();
  const std::string_view sent = zelt::fuzz::Text(data + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0], sent.size());
  const int64_t discarded = rig.gateway->state()->Read().Request.Discarded;

  int fd = Connect(rig.at);
  const int expected = Expected(sent);
  for (const std::string_view part : {sent.substr(0, cut), sent.substr(cut)}) {
    if (part.empty()) continue;
    // A connection the gateway has already refused may be closed under
    // the second part.
    const ssize_t n = send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(n == static_cast<ssize_t>(part.size()) || (expected < 0 && n < 0));
  }
  // Short of a feature the client goes away; the gateway must not wait out
  // its deadline for that.
  if (sent.size() < 3) {
    Reset(fd);
    fd = -1;
  }

  std::shared_ptr<entry::Conn> conn;
  int listener = -1;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::unique_lock lock(rig.handed.mu);
    if (rig.handed.changed.wait_for(lock, 100us, [&] { return rig.handed.conn != nullptr; })) {
      conn = std::move(rig.handed.conn);
      listener = rig.handed.listener;
      break;
    }
    lock.unlock();
    if (rig.gateway->state()->Read().Request.Discarded > discarded) break;
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
  }
  FUZZ_CHECK(listener == expected);
  if (conn) {
    // A read with room to spare waits for the socket even with replayed
    // bytes in hand: the client's end of stream lets it complete.
    shutdown(fd, SHUT_WR);
    FUZZ_CHECK(ReadConn(conn, sent.size()) == sent);
  }
  if (fd >= 0) Reset(fd);
  if (conn) CloseConn(conn);
  FUZZ_CHECK(rig.gateway->state()->Read().Concurrency == 0);
  return 0;
}
