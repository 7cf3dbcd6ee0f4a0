#include "zelt/types.h"

#include <netdb.h>

#include <cstring>

namespace zelt {

std::string UDPAddr::String() const {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (size == 0 || getnameinfo(data(), size, host, sizeof host, port, sizeof port,
                               NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  if (storage.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

std::optional<UDPAddr> ResolveUDPAddr(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  const std::string port(hostport.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must be bracketed
  }
  if (host.empty() || port.empty()) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numbers only: the event loop, the only sender, must never wait on a
  // name server, and every endpoint it sends to was learned as numbers.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(std::string(host).c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  UDPAddr out;
  std::memcpy(&out.storage, list->ai_addr, list->ai_addrlen);
  out.size = list->ai_addrlen;
  freeaddrinfo(list);
  return out;
}

std::string_view NetworkIP(std::string_view network) {
  const size_t slash = network.rfind('/');
  return slash == std::string_view::npos ? network : network.substr(0, slash);
}

Node::Node(const Node& other) {
  std::lock_guard lock(other.locker);
  CopyFrom(other);
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    std::scoped_lock lock(locker, other.locker);
    CopyFrom(other);
  }
  return *this;
}

void Node::CopyFrom(const Node& other) {
  ID = other.ID;
  Namespace = other.Namespace;
  Network = other.Network;
  Hostname = other.Hostname;
  InternalAddr = other.InternalAddr;
  ExternalAddr = other.ExternalAddr;
  State.store(other.State.load());
  Ping = other.Ping;
  HardwareAddr = other.HardwareAddr;
  Active = other.Active;
  netAddr = other.netAddr;
  netAddrOf = other.netAddrOf;
  netAddrResolved = other.netAddrResolved;
}

std::string Node::IP() const {
  std::lock_guard lock(locker);
  return std::string(NetworkIP(Network));
}

NodeValue Node::Value() const {
  std::lock_guard lock(locker);
  return NodeValue{
      .ID = ID,
      .IP = std::string(NetworkIP(Network)),
      .Address = ExternalAddr.empty() ? InternalAddr : ExternalAddr,
      .State = State.load(),
      .HardwareAddr = HardwareAddr,
  };
}

std::optional<UDPAddr> Node::NetworkAddr() {
  std::string external;
  {
    std::lock_guard lock(locker);
    if (ExternalAddr.empty()) return std::nullopt;
    if (netAddrResolved && netAddrOf == ExternalAddr) return netAddr;
    external = ExternalAddr;
  }
  // Read without the lock; a failure is cached too, so a malformed address
  // costs one attempt, not one per event.
  std::optional<UDPAddr> resolved = ResolveUDPAddr(external);
  std::lock_guard lock(locker);
  if (ExternalAddr == external) {
    netAddr = resolved;
    netAddrOf = std::move(external);
    netAddrResolved = true;
  }
  return resolved;
}

}  // namespace zelt
