// Network addresses as the system reads and writes them: parsing, the one
// canonical text (an IPv4-mapped IPv6 address is IPv4), host:port split and
// join, and name resolution. Everything is on boost::asio::ip.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"

namespace tav::util::addr {

namespace ip = boost::asio::ip;

// a as IPv4 when it is an IPv4-mapped IPv6 address.
ip::address Unmapped(const ip::address& a);

// A numeric IPv4 or IPv6 address, unmapped; nothing for anything else
// (names included).
std::optional<ip::address> Parse(std::string_view text);

// The canonical text of a numeric address ("2001:DB8::7" gives
// "2001:db8::7", "::ffff:1.2.3.4" gives "1.2.3.4"); nothing when it is not
// one.
std::optional<std::string> Canonical(std::string_view text);

struct HostPort {
  std::string host;  // without brackets; may be empty
  std::string port;
};

// Splits "host:port" or "[v6host]:port". Fails with "missing port in
// address" without a colon, "too many colons in address" for an IPv6 host
// without brackets.
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

// The canonical text of an endpoint: 203.0.113.7:999, [2001:db8::7]:999.
std::string EndpointText(const ip::address& address, uint16_t port);
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return EndpointText(ep.address(), ep.port());
}

// "host:port" with a numeric host as a UDP endpoint (unmapped); nothing
// otherwise. No name is looked up.
std::optional<ip::udp::endpoint> ParseUdpEndpoint(std::string_view text);

// The endpoint a datagram socket binds to: host (empty: every interface,
// both families unless family is AF_INET) and port; a numeric host keeps
// its family as written, a name is looked up (blocking). family is
// AF_UNSPEC, AF_INET or AF_INET6.
Result<ip::udp::endpoint> ListenEndpoint(std::string_view host, int64_t port, int family);

// The addresses of host, numeric or a name (a blocking lookup: never on a
// network thread). family is AF_UNSPEC, AF_INET or AF_INET6.
Result<std::vector<ip::address>> Resolve(std::string_view host, int family);

}  // namespace tav::util::addr
