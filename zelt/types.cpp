#include "zelt/types.h"

#include "tav/util/addr.h"


#include <cstring>

namespace zelt {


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
  ++Changes;  // a remembered ping no longer matches what it compared
  endpoint_ = other.endpoint_;
  endpointOf_ = other.endpointOf_;
  endpointRead_ = other.endpointRead_;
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

std::optional<boost::asio::ip::udp::endpoint> Node::ExternalEndpoint() {
  std::lock_guard lock(locker);
  if (ExternalAddr.empty()) return std::nullopt;
  if (!endpointRead_ || endpointOf_ != ExternalAddr) {
    endpoint_ = tav::util::addr::ParseUdpEndpoint(ExternalAddr);
    endpointOf_ = ExternalAddr;
    endpointRead_ = true;
  }
  return endpoint_;
}

}  // namespace zelt
