#include "zelt/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tav/pkg/log/log.h"
#include "tav/util/duration.h"
#include "tav/util/ip.h"
#include "tav/util/pool.h"
#include "tav/util/random.h"
#include "zelt/netaddr.h"

namespace zelt {

using tav::log::Debugf;
using tav::log::Infof;
using tav::log::Warnf;

std::vector<uint8_t> DeriveKey(const std::string& secret) {
  std::vector<uint8_t> key(kKeyLength);
  PKCS5_PBKDF2_HMAC_SHA1(secret.data(), static_cast<int>(secret.size()), kKeySalt.data(),
                         static_cast<int>(kKeySalt.size()), kKeyIterations, static_cast<int>(key.size()),
                         key.data());
  return key;
}

std::chrono::nanoseconds ParseTimeout(const std::string& text) {
  auto d = tav::util::ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultTimeout;
  return *d;
}

Server::Server(config::Config cfg) : cfg_(std::move(cfg)) {}

Server::~Server() {
  // The receive loop runs until the process ends.
  if (udpThread_.joinable()) udpThread_.detach();
}

tav::Status Server::Start(tav::ContextPtr ctx) {
  auto [c, cancel] = tav::CancelContext::WithCancel(ctx);
  ctx_ = c;
  cancelFunc_ = cancel;
  if (auto st = prepare(); !st) return st;
  udpThread_ = std::thread([self = shared_from_this()] { self->udpServe(); });
  return {};
}

tav::Status Server::Stop() {
  cancelFunc_(tav::Error("context canceled"));
  return {};
}

tav::Status Server::prepare() {
  if (cfg_.SecretKey.empty()) cfg_.SecretKey = tav::util::random::String(64);
  secretKey_ = DeriveKey(cfg_.SecretKey);
  timeout_ = ParseTimeout(cfg_.Timeout);
  return {};
}

tav::Result<int> Server::listenUdp() {
  config::Tunnel& t = cfg_.Tunnel;
  int family = AF_UNSPEC;
  if (t.Network == "udp4") {
    family = AF_INET;
  } else if (t.Network == "udp6") {
    family = AF_INET6;
  } else if (t.Network != "udp") {
    return tav::Fail("listen " + t.Network + ": unknown network " + t.Network);
  }
  std::string where = "listen " + t.Network + " " + ListenText(t.InternalIP, t.Port);
  auto addr = ResolveUdp(t.InternalIP, t.Port, family);
  if (!addr) return tav::Fail(where + ": " + addr.error().text());
  int fd = ::socket(addr->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tav::Fail(where + ": " + std::strerror(errno));
  if (addr->ss_family == AF_INET6) {
    int v6only = t.Network == "udp6" ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  socklen_t len = addr->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return tav::Fail(where + ": bind: " + std::strerror(err));
  }
  return fd;
}

void Server::udpServe() {
  config::Tunnel& t = cfg_.Tunnel;
  if (t.Network.empty()) t.Network = "udp";
  if (t.InternalIP.empty()) t.InternalIP = tav::util::ip::Internal();
  if (t.ExternalIP.empty()) t.ExternalIP = t.InternalIP;
  auto fd = listenUdp();
  if (!fd) {
    Warnf("udp serve listen error: %s", fd.error().text());
    return;
  }
  conn_.store(*fd);
  Infof("udp serve listen on: %s:%d", t.InternalIP, t.Port);
  tav::util::pool::Bytes buf = tav::util::pool::GetBytes(4096);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(*fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      Warnf("udp serve read error: %s", std::strerror(errno));
      continue;
    }
    // Datagrams are decoded once the message codec is in place.
  }
}

}  // namespace zelt
