// The server's configuration: built-in defaults, then the YAML file over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"

namespace zelt::config {

struct Tunnel {
  std::string Network = "udp";  // "udp", "udp4" or "udp6"
  std::string ExternalIP;       // told to nodes; the internal address when empty
  std::string InternalIP;       // the address the socket is bound to
  int64_t Port = 10489;
};

struct Redis {
  std::string Network;   // empty: TCP
  std::string Address;   // host:port; empty (and no sentinels) means no store
  // Instead of Address: the sentinels (host:port) that name the master
  // called MasterName.
  std::vector<std::string> Sentinels;
  std::string MasterName;
  std::string Password;
  int64_t DB = 0;
};

// A warm standby: instances configured alike take turns through a lease in
// the store; only its holder binds the ports and speaks.
struct Ha {
  bool Enabled = false;
  // Commands run when this instance becomes active and when it stops
  // being active, as argument lists (no shell), e.g. to move an address.
  std::vector<std::string> OnActive;
  std::vector<std::string> OnStandby;
};

struct Namespace {
  std::string Name;
  std::string Cidr;
  std::string Description;
};

struct Config {
  config::Tunnel Tunnel;
  config::Redis Redis;
  config::Ha Ha;
  std::string SecretKey;
  std::string Timeout;
  std::optional<std::vector<std::string>> RelayUrls;
  std::vector<Namespace> Namespaces;
  // Addresses or CIDRs of proxies whose forwarding headers are believed.
  std::vector<std::string> TrustedProxies;
  // CIDRs, besides the server's own machine, allowed to read operator listings.
  std::vector<std::string> AdminNetworks;
};

// The defaults; InternalIP is the machine's local IPv4 address.
Config New();

// Reads YAML text over cfg. A key absent from the text keeps its value; a
// list given replaces the list. Fails with a one-line text on invalid YAML
// or a value of the wrong kind.
tav::Status Parse(std::string_view yaml, Config& cfg);

}  // namespace zelt::config
