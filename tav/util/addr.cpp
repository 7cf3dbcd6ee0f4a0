/*
 * Converts between address text, host:port pairs and asio addresses, and looks names up through
 * the system. Parse is the strict gate for numeric text and unmaps what it accepts; Canonical,
 * ParseUdpEndpoint and Resolve build on it. ListenEndpoint reads the host itself and turns to
 * Resolve only when the host is not numeric.
 */
#include "tav/util/addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace tav::util::addr {

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> Parse(std::string_view text) {
  // make_address takes scope ids and other forms the system never writes;
  // only plain dotted or colon text is an address here.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

std::optional<std::string> Canonical(std::string_view text) {
  auto a = Parse(text);
  if (!a) return std::nullopt;
  return a->to_string();
}

Result<HostPort> SplitHostPort(std::string_view text) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets
  // are then stripped. For "::1:80" the host part "::1" still holds colons without brackets and is
  // refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int64_t port) { return JoinHostPort(host, std::to_string(port)); }

std::string EndpointText(const ip::address& address, uint16_t port) {
  return JoinHostPort(Unmapped(address).to_string(), std::to_string(port));
}

std::optional<ip::udp::endpoint> ParseUdpEndpoint(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto a = Parse(hp->host);
  if (!a) return std::nullopt;
  unsigned port = 0;
  const char* end = hp->port.data() + hp->port.size();
  auto [p, ec] = std::from_chars(hp->port.data(), end, port);
  // from_chars stops at the first character that is no digit, so "80x" leaves p short of end.
  // 65536 fits an unsigned and needs the range test before the narrowing cast.
  if (hp->port.empty() || ec != std::errc() || p != end || port > 65535) return std::nullopt;
  return ip::udp::endpoint(*a, static_cast<uint16_t>(port));
}

Result<ip::udp::endpoint> ListenEndpoint(std::string_view host, int64_t port, int family) {
  if (port < 0 || port > 65535) return Fail("invalid port " + std::to_string(port));
  const auto p = static_cast<uint16_t>(port);
  if (host.empty()) return ip::udp::endpoint(family == AF_INET ? ip::udp::v4() : ip::udp::v6(), p);
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  if (ec) {
    auto found = Resolve(host, family);
    if (!found) return std::unexpected(found.error());
    // front() is valid because Resolve fails rather than return an empty list.
    a = found->front();
  }
  if ((family == AF_INET && !a.is_v4()) || (family == AF_INET6 && !a.is_v6())) {
    return Fail("lookup " + std::string(host) + ": no address of the asked family");
  }
  return ip::udp::endpoint(a, p);
}

Result<std::vector<ip::address>> Resolve(std::string_view host, int family) {
  std::vector<ip::address> out;
  if (auto a = Parse(host)) {
    // For AF_INET6 the first comparison is false, so only an address that is not IPv4 matches. A
    // mapped address counts as IPv4 here, since Parse has unmapped it.
    if (family == AF_UNSPEC || (family == AF_INET) == a->is_v4()) out.push_back(*a);
    if (out.empty()) return Fail("lookup " + std::string(host) + ": no address of the asked family");
    return out;
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    return Fail("lookup " + name + ": " + gai_strerror(rc));
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    ip::tcp::endpoint ep;
    // The endpoint's storage has a fixed size, so a longer address must be skipped before the
    // copy.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(Unmapped(ep.address()));
  }
  freeaddrinfo(list);
  if (out.empty()) return Fail("lookup " + name + ": no address");
  return out;
}

}  // namespace tav::util::addr
