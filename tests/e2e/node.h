// What a node does on the wire, for the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelt/message.h"  // DeriveKey: the datagram key a node derives from the secret

namespace e2e {

// Sends a ping of node id in namespace ns to 127.0.0.1:udpPort from a socket
// of its own; returns that socket's address as the server records it
// ("127.0.0.1:port"), or "" when the ping could not be sent.
std::string SendPing(int udpPort, const std::vector<uint8_t>& key, const std::string& id, const std::string& ns);

}  // namespace e2e
