// Socket address helpers shared by the UDP paths.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "tav/error.h"

namespace zelt {

// host:port, with the host in brackets when it is an IPv6 address.
std::string ListenText(const std::string& host, int64_t port);

// The text of a socket address: 203.0.113.7:999 or [2001:db8::7]:999; an
// IPv4-mapped IPv6 address is shown as IPv4.
std::string AddrText(const sockaddr_storage& addr);

// Resolves host (empty: every interface) and port for a datagram socket of
// the given family (AF_UNSPEC, AF_INET or AF_INET6).
tav::Result<sockaddr_storage> ResolveUdp(const std::string& host, int64_t port, int family);

}  // namespace zelt
