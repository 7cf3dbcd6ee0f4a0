// Records shared across the coordination server: a namespace member (Node)
// and its public view (NodeValue).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/describe/class.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/bytes.h"
#include "tav/reflect/fields.h"

namespace zelt {

using tav::OptionalBytes;

// Node states.
inline constexpr int32_t kNodeUnavailable = 0;
inline constexpr int32_t kNodeAvailable = 1;

// Members of plain records carry initialisers ({}), so designated
// initialisers may leave them out without a -Wextra warning.

// The public view of a node, sent in events and route listings. In JSON
// the hardware address is Base64 (standard alphabet, padded), null when
// absent; in MessagePack (inside an event) the keys are the field names.
struct NodeValue {
  std::string ID{};
  std::string IP{};       // the node's address without prefix length
  std::string Address{};  // host:port where the node is reached
  int32_t State = kNodeUnavailable;
  OptionalBytes HardwareAddr{};

  friend bool operator==(const NodeValue&, const NodeValue&) = default;
};
BOOST_DESCRIBE_STRUCT(NodeValue, (), (ID, IP, Address, State, HardwareAddr))
TAV_FIELD_TAGS(NodeValue,
               {.field = "ID", .json = "id"},
               {.field = "IP", .json = "ip"},
               {.field = "Address", .json = "address"},
               {.field = "State", .json = "state"},
               {.field = "HardwareAddr", .json = "hardwareAddr",
                .cell = tav::reflect::Cell::kHardwareAddr})

// One member of a namespace. Records are shared (std::shared_ptr) between the
// receive loop, the sweep, the event loop and request handlers:
//  - State changes only by atomic store and compare-and-swap;
//  - every other field is read and written with `locker` held;
//  - whoever changes a ping's fields adds one to Changes;
//  - copying a Node takes the source's lock, so a listing may copy records
//    and then write the copies out without further locking.
// Lock order: a namespace's lock before a node's, never the reverse.
// Route listings are cached by namespace revision: after changing a
// member's Network, InternalAddr, ExternalAddr, State or Active, call its
// namespace's NoteChange().
//
// The tag table below the record gives its keys in JSON (the HTTP API and
// the request binder) and in the store's hash. State is atomic: load it.
// The resolved-address cache is private and never written out (no JSON, no
// table column).
struct Node {
  Node() = default;
  Node(const Node& other);
  Node& operator=(const Node& other);

  std::string ID;            // chosen by the node; the key in its namespace
  std::string Namespace;
  std::string Network;       // overlay address with prefix length, a.b.c.d/p
  std::string Hostname;
  std::string InternalAddr;  // the node's own view of its address
  std::string ExternalAddr;  // host:port its pings arrive from
  OptionalBytes HardwareAddr;        // last reported by a ping
  uint8_t Active = 0;        // 1 once an operator admitted the node
  // Set once the node has left its namespace for good: nothing writes its
  // record to the store after that (internal, not copied).
  bool deleted = false;

  // What a repeated ping reads and writes, on a cache line of its own: the
  // nodes take turns, so the record is cold by the time its next ping comes.
  // Guards every field of the record except State.
  alignas(64) mutable std::mutex locker;
  std::chrono::system_clock::time_point Ping{};  // last ping; zero before the first
  std::atomic<int32_t> State{kNodeUnavailable};
  // Goes up whenever Hostname, InternalAddr, ExternalAddr or HardwareAddr
  // change, so the receive loop need not compare a repeated ping's fields
  // with a record whose count it saw when they matched. Whoever writes
  // those fields of a record in a namespace adds one (with locker held);
  // not copied.
  uint64_t Changes = 0;

  // Network up to its last '/', or all of it when it has none.
  std::string IP() const;

  // The public view: Address is ExternalAddr, or InternalAddr when no
  // external address is known; the hardware address included.
  NodeValue Value() const;

  // ExternalAddr as an endpoint, kept beside the text until it changes
  // (failures included): events do not read the text again. Nothing when
  // ExternalAddr is empty or not numeric: no name is ever looked up.
  std::optional<boost::asio::ip::udp::endpoint> ExternalEndpoint();

 private:
  void CopyFrom(const Node& other);

  std::optional<boost::asio::ip::udp::endpoint> endpoint_;
  std::string endpointOf_;  // the ExternalAddr endpoint_ was read from
  bool endpointRead_ = false;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, Namespace, Network, Hostname, InternalAddr, ExternalAddr, State, Ping,
                       HardwareAddr, Active))
TAV_FIELD_TAGS(Node,
               {.field = "ID", .json = "id", .store = "id"},
               {.field = "Namespace", .json = "namespace"},
               {.field = "Network", .json = "network", .omitempty = true, .store = "network"},
               {.field = "Hostname", .json = "hostname", .store = "hostname"},
               {.field = "InternalAddr", .json = "internal_addr", .omitempty = true, .store = "internal_addr"},
               {.field = "ExternalAddr", .json = "external_addr", .omitempty = true, .store = "external_addr"},
               {.field = "State", .json = "state"},
               {.field = "Ping", .json = "-"},
               {.field = "HardwareAddr", .json = "-", .cell = tav::reflect::Cell::kHardwareAddr},
               {.field = "Active", .json = "active", .store = "active"})

// The address part of a Network text: up to its last '/', or all of it.
std::string_view NetworkIP(std::string_view network);

// A new, empty record. The receive loop reads one line of a different
// record with every ping, so with thousands of nodes taking turns each
// read would also miss the TLB: records come from blocks carved out of
// chunks that grow to 2 MiB and are then asked for as huge pages. A
// released record's block goes to the next new one; chunks are kept.
std::shared_ptr<Node> NewNode();

}  // namespace zelt
