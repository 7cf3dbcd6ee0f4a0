// What a node does on the wire, for the end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelt/message.h"  // DeriveKey: the datagram key a node derives from the secret

namespace e2e {

// Sends a ping of node id in namespace ns to 127.0.0.1:udpPort from a socket
// of its own; returns that socket's address as the server records it
// ("127.0.0.1:port"), or "" when the ping could not be sent.
std::string SendPing(int udpPort, const std::vector<uint8_t>& key, const std::string& id, const std::string& ns);

// A node with a UDP socket of its own on loopback: it pings from it and
// receives the server's events on it.
class UdpNode {
 public:
  UdpNode(int udpPort, std::vector<uint8_t> key);
  ~UdpNode();
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  // "127.0.0.1:port", the endpoint the server records for it.
  std::string Addr() const;
  bool Ping(const std::string& id, const std::string& ns);
  // The next event within wait, or nothing.
  std::optional<zelt::EventMessage> NextEvent(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The first event matching action and the node id within wait; the
  // others are passed over.
  std::optional<zelt::EventMessage> WaitEvent(const std::string& action, const std::string& about,
                                              std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  int port_;
  std::vector<uint8_t> key_;
  int fd_ = -1;
};

}  // namespace e2e
