/*
 * Turns socket addresses into text and host and port into a datagram socket address. ListenText
 * and AddrText put IPv6 addresses in brackets so that the port stays distinct; ResolveUdp fills in
 * the wildcard address itself and leaves other hosts to getaddrinfo.
 */
#include "zelt/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace zelt {

std::string ListenText(const std::string& host, int64_t port) {
  // A colon in the host is taken to mean IPv6: ::1 and 80 give [::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string AddrText(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    uint16_t port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, hence the offset of 12.
      inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  return "?";
}

tav::Result<sockaddr_storage> ResolveUdp(const std::string& host, int64_t port, int family) {
  // Checked before the casts to 16 bits below, where 65536 would turn into 0.
  if (port < 0 || port > 65535) return tav::Fail("invalid port " + std::to_string(port));
  sockaddr_storage out{};
  if (host.empty()) {
    // Every interface: dual-stack unless only IPv4 is asked for.
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(out);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(out);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_any;
    }
    return out;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return tav::Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  // Takes the first result only, and copies it before the list is freed.
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

}  // namespace zelt
