/*
 * Keeps a named group of nodes and gives each an IPv4 address. NewNamespace sets the address and
 * network from a CIDR; AddNode then keeps a requested address that no member holds, or picks a
 * free last octet. The namespace's locker guards ip, ipNet and the node map, while a node's own
 * locker is taken to read or set its Network. Where both are held, the namespace's comes first and
 * then one node's at a time; the reverse order could deadlock.
 */
#include "zelt/namespace.h"

#include <bitset>
#include <mutex>

#include "tav/pkg/log/log.h"

namespace zelt {

using internal::ip::IP4;
using internal::ip::IP4Net;

tav::Result<std::shared_ptr<Namespace>> NewNamespace(std::string name, std::string_view cidr) {
  auto ns = std::make_shared<Namespace>(std::move(name));
  if (auto st = ns->SetCIDR(cidr); !st) return std::unexpected(st.error());
  return ns;
}

// All parsing is done before the lock is taken, so a bad CIDR leaves the namespace unchanged.
// Nodes already added keep their addresses.
tav::Status Namespace::SetCIDR(std::string_view cidr) {
  auto parsed = internal::ip::ParseCIDR(cidr);
  if (!parsed) return std::unexpected(parsed.error());
  auto address = internal::ip::FromIP(parsed->IP.Bytes());
  if (!address) return std::unexpected(address.error());
  auto network = internal::ip::FromIPNet(parsed->Net);
  if (!network) return std::unexpected(network.error());

  std::unique_lock lock(locker);
  ip = *address;
  // Seeds cursor only while it is 0: an address ending in .5 gives 5, one ending in .0 gives 1.
  if (cursor.load() == 0) {
    const int32_t octet = static_cast<int32_t>(ip.value & 0xFF);
    cursor.store(octet == 0 ? 1 : octet);
  }
  ipNet = *network;
  return {};
}

IP4 Namespace::IP() const {
  std::shared_lock lock(locker);
  return ip;
}

IP4Net Namespace::IPNet() const {
  std::shared_lock lock(locker);
  return ipNet;
}

// Returns the lowest last octet from 1 to 254 that no member uses, or 0 when none is left: with
// .1, .2 and .4 taken it gives 3. The caller must hold locker, which is not taken here, and no
// member's own locker, which is.
uint8_t Namespace::nextCursor() const {
  std::bitset<256> taken;
  for (const auto& [id, node] : nodes) {
    std::lock_guard lock(node->locker);
    // A member's address is what precedes the prefix; a Network written
    // without one still holds its address.
    if (auto a = internal::ip::ParseIP4(NetworkIP(node->Network))) taken.set(a->value & 0xFF);
  }
  for (int octet = 1; octet <= 254; ++octet) {
    if (!taken.test(static_cast<size_t>(octet))) return static_cast<uint8_t>(octet);
  }
  return 0;
}

// Returns the address in normal form with the namespace's prefix, or nullopt if it cannot be
// granted. The prefix may be omitted, but if given must match as text. The node with this id is
// ignored, so it may ask again for the address it holds.
std::optional<std::string> Namespace::CheckRequestedNetwork(std::string_view network, std::string_view id) const {
  std::string_view address = network;
  std::shared_lock lock(locker);
  if (size_t slash = network.find('/'); slash != std::string_view::npos) {
    if (network.substr(slash + 1) != std::to_string(ipNet.PrefixLen)) return std::nullopt;
    address = network.substr(0, slash);
  }
  auto parsed = internal::ip::ParseIP(address);
  if (!parsed || parsed->size != 4) return std::nullopt;
  const IP4 wanted(parsed->bytes[0], parsed->bytes[1], parsed->bytes[2], parsed->bytes[3]);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 24
  // gives 0xFFFFFF00.
  const uint32_t mask = ipNet.PrefixLen == 0 ? 0 : ~uint32_t{0} << (32 - ipNet.PrefixLen);
  const uint32_t base = ipNet.IP.value & mask;
  if ((wanted.value & mask) != base) return std::nullopt;
  // A network of one or two addresses has no room for hosts of its own.
  if (ipNet.PrefixLen < 31 && (wanted.value == base || wanted.value == (base | ~mask))) return std::nullopt;
  for (const auto& [other_id, other] : nodes) {
    if (other_id == id) continue;
    std::lock_guard other_lock(other->locker);
    if (internal::ip::ParseIP4(NetworkIP(other->Network)).value_or(IP4()).value == wanted.value) return std::nullopt;
  }
  return wanted.String() + '/' + std::to_string(ipNet.PrefixLen);
}

// If the ID is already known, the stored node is returned and the argument only receives its
// Network, so callers must go on with the result.
tav::Result<std::shared_ptr<Node>> Namespace::AddNode(std::shared_ptr<Node> node) {
  std::string id;
  std::string network;
  {
    std::lock_guard lock(node->locker);
    id = node->ID;
    network = node->Network;
  }

  std::unique_lock lock(locker);
  if (auto it = nodes.find(id); it != nodes.end()) {
    std::shared_ptr<Node> stored = it->second;
    if (stored != node) {
      // Copied out through a local so that the two nodes' lockers are never held together.
      std::string held;
      {
        std::lock_guard stored_lock(stored->locker);
        held = stored->Network;
      }
      std::lock_guard node_lock(node->locker);
      node->Network = std::move(held);
    }
    return stored;
  }

  if (!network.empty()) {
    // A requested address is honoured unless a member already holds it.
    const std::string_view wanted = NetworkIP(network);
    for (const auto& [other_id, other] : nodes) {
      std::lock_guard other_lock(other->locker);
      if (NetworkIP(other->Network) == wanted) {
        network.clear();
        break;
      }
    }
  }
  if (network.empty()) {
    const uint8_t octet = nextCursor();
    // Octet 0 would be the network's own address, and every later node
    // would share it.
    if (octet == 0) return std::unexpected(ErrNoFreeAddress);
    network = IP4((ip.value & 0xFFFFFF00u) | octet).String() + '/' + std::to_string(ipNet.PrefixLen);
  }

  std::string hostname;
  {
    std::lock_guard node_lock(node->locker);
    node->Network = network;
    hostname = node->Hostname;
  }
  nodes.emplace(id, node);
  // Counts changes to the set of nodes; NodeUnavailable, which only alters a state, leaves it
  // alone.
  membership.fetch_add(1, std::memory_order_release);
  NoteChange();
  // Logging happens after the lock is released, from local copies of the node's fields.
  lock.unlock();

  tav::log::Debugf("namespace %s node %s@%s assigned network address %s", Name, hostname, id, network);
  return node;
}

std::shared_ptr<Node> Namespace::GetNode(std::string_view id) const {
  std::shared_lock lock(locker);
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second;
}

// The list is a snapshot but its nodes are the live ones; CopyNodes returns separate objects.
std::vector<std::shared_ptr<Node>> Namespace::GetNodes() const {
  std::shared_lock lock(locker);
  std::vector<std::shared_ptr<Node>> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back(node);
  return out;
}

std::vector<Node> Namespace::CopyNodes() const {
  std::shared_lock lock(locker);
  std::vector<Node> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.emplace_back(*node);
  return out;
}

std::optional<NodeValue> Namespace::GetNodeValue(std::string_view id) const {
  // The shared pointer keeps the node alive even if it is deleted from the map before Value runs.
  std::shared_ptr<Node> node = GetNode(id);
  if (!node) return std::nullopt;
  return node->Value();
}

std::vector<NodeValue> Namespace::GetNodeValues() const {
  std::shared_lock lock(locker);
  std::vector<NodeValue> out;
  for (const auto& [id, node] : nodes) {
    // Loaded once, so the state reported is the very one that was tested.
    const int32_t state = node->State.load();
    if (state != kNodeAvailable) continue;
    std::lock_guard node_lock(node->locker);
    if (node->Active != 1) continue;
    out.push_back(NodeValue{
        .ID = node->ID,
        .IP = std::string(NetworkIP(node->Network)),
        .Address = node->ExternalAddr.empty() ? node->InternalAddr : node->ExternalAddr,
        .State = state,
        .HardwareAddr = std::nullopt,
    });
  }
  return out;
}

// Removes whatever is stored under the node's ID and returns the argument, even if nothing was
// found.
std::shared_ptr<Node> Namespace::DeleteNode(std::shared_ptr<Node> node) {
  std::string id;
  {
    std::lock_guard node_lock(node->locker);
    id = node->ID;
  }
  std::unique_lock lock(locker);
  if (auto it = nodes.find(id); it != nodes.end()) {
    nodes.erase(it);
    membership.fetch_add(1, std::memory_order_release);
    NoteChange();
  }
  return node;
}

std::shared_ptr<Node> Namespace::NodeUnavailable(std::string_view id) {
  std::unique_lock lock(locker);
  auto it = nodes.find(id);
  if (it == nodes.end()) return nullptr;
  // The node stays in the map and keeps its address; GetNodeValues skips it from now on while this
  // state lasts.
  it->second->State.store(kNodeUnavailable);
  NoteChange();
  return it->second;
}

}  // namespace zelt
