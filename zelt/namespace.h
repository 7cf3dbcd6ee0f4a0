// A namespace: one virtual IPv4 network with its member nodes, and the
// allocator that gives each new member an address of the network.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"
#include "zelt/internal/ip/ip.h"
#include "zelt/types.h"

namespace zelt {

// AddNode's failure when every fourth octet from 1 to 254 is taken; compare
// with ==.
inline const tav::Error ErrNoFreeAddress{"no free address in namespace"};

// JSON form: only the name, under "Name".
class Namespace {
 public:
  explicit Namespace(std::string name) : Name(std::move(name)) {}
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  std::string Name;

  // Sets the network from "a.b.c.d/p". Allocated addresses keep a.b.c of the
  // address as written (host bits are not cleared there); the network itself
  // has them cleared. A parse error or a non-IPv4 address leaves the
  // namespace unchanged.
  tav::Status SetCIDR(std::string_view cidr);

  // Adds node under its ID and returns the stored record:
  //  - a known ID returns the stored node unchanged, after copying its
  //    Network into node;
  //  - a Network that another member holds (same address) is dropped;
  //  - an empty Network gets the lowest free fourth octet on a.b.c and the
  //    namespace's prefix length; when none is free the node is not stored
  //    and ErrNoFreeAddress is returned.
  tav::Result<std::shared_ptr<Node>> AddNode(std::shared_ptr<Node> node);

  // A network a registering node asks for, as the node would keep it
  // ("a.b.c.d/p" with the namespace's prefix): an IPv4 address, with or
  // without that prefix, inside the namespace's network, neither its network
  // nor its broadcast address, and held by no member but id. Nothing when it
  // is not one.
  std::optional<std::string> CheckRequestedNetwork(std::string_view network, std::string_view id) const;

  // The node with this id, or null.
  std::shared_ptr<Node> GetNode(std::string_view id) const;

  // Calls fn with the stored pointer of the node with this id while the
  // namespace's read lock is held, so the record cannot leave meanwhile and
  // need not be shared unless fn keeps it; false for an unknown id. fn may
  // take the node's lock but not the namespace's. For the ping path, which
  // mostly only stamps the ping time.
  template <typename Fn>
  bool WithNode(std::string_view id, Fn&& fn) const {
    std::shared_lock lock(locker);
    auto it = nodes.find(id);
    if (it == nodes.end()) return false;
    fn(it->second);
    return true;
  }

  // How many nodes are members.
  size_t Size() const {
    std::shared_lock lock(locker);
    return nodes.size();
  }

  // Every node, in no particular order, sharing the records.
  std::vector<std::shared_ptr<Node>> GetNodes() const;

  // Copies of every node, taken under the namespace's lock, for writing out.
  std::vector<Node> CopyNodes() const;

  // The public view of any node, whatever its state.
  std::optional<NodeValue> GetNodeValue(std::string_view id) const;

  // Views of the nodes that are admitted and available, without hardware
  // addresses, in no particular order.
  std::vector<NodeValue> GetNodeValues() const;

  // Removes the entry under node->ID and returns node.
  std::shared_ptr<Node> DeleteNode(std::shared_ptr<Node> node);

  // Marks a known node unavailable and returns it; null for an unknown id.
  std::shared_ptr<Node> NodeUnavailable(std::string_view id);

  // Changes whenever a node joins or leaves the map: a reader that saw the
  // same value before and after finding a record may keep using it without
  // the lock until the value changes.
  uint64_t Membership() const { return membership.load(std::memory_order_acquire); }

  // Changes after anything a route listing shows may have changed: a member
  // joined or left, or a member's Network, InternalAddr, ExternalAddr,
  // State or Active changed. Whoever changes those fields of a member calls
  // NoteChange() once the change is made; a listing written when Revision()
  // had the value it has now is current.
  uint64_t Revision() const { return revision.load(std::memory_order_acquire); }
  void NoteChange() { revision.fetch_add(1, std::memory_order_acq_rel); }

  // The stored allocation cursor (kept and restored by the store; the
  // allocator does not use it).
  int32_t Cursor() const { return cursor.load(); }
  void SetCursor(int32_t c) { cursor.store(c); }

  // The address as written in the CIDR, and the network.
  internal::ip::IP4 IP() const;
  internal::ip::IP4Net IPNet() const;

  // Hashing a string_view without building a string.
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Nodes by id. Open addressing: a lookup costs no division and one fewer
  // dependent load than std::unordered_map, which counts on the ping path.
  using NodeMap = boost::unordered_flat_map<std::string, std::shared_ptr<Node>, IDHash, std::equal_to<>>;

 private:
  // The lowest fourth octet from 1 to 254 that no member's address uses; 0
  // when all are taken. Call with locker held for writing.
  uint8_t nextCursor() const;

  internal::ip::IP4 ip;
  internal::ip::IP4Net ipNet;
  mutable std::shared_mutex locker;  // guards nodes, ip and ipNet
  std::atomic<int32_t> cursor{0};
  std::atomic<uint64_t> membership{0};  // changed under locker, with nodes
  std::atomic<uint64_t> revision{0};
  NodeMap nodes;
};
BOOST_DESCRIBE_STRUCT(Namespace, (), (Name))

// A namespace named name over cidr; SetCIDR's error builds none.
tav::Result<std::shared_ptr<Namespace>> NewNamespace(std::string name, std::string_view cidr);

}  // namespace zelt
