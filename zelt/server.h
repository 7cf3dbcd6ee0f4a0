// The coordination server: derives the datagram key, serves the configured
// namespaces, receives node datagrams on its UDP port and sends them events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tav/context.h"
#include "tav/service.h"
#include "zelt/config/config.h"

namespace zelt {

// Salt of the datagram key derivation; nodes must use the same four bytes.
inline constexpr std::array<unsigned char, 4> kKeySalt = {0x7A, 0x65, 0x6C, 0x74};  // "zelt"
inline constexpr int kKeyIterations = 16;
inline constexpr size_t kKeyLength = 2048;

// The liveness timeout when none, or no positive one, is configured.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// Derives the 2048-byte datagram key from the shared secret text.
std::vector<uint8_t> DeriveKey(const std::string& secret);

// The configured timeout text as a positive duration (default 60 seconds).
std::chrono::nanoseconds ParseTimeout(const std::string& text);

class Server : public tav::Server, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(config::Config cfg);
  ~Server() override;

  tav::Status Start(tav::ContextPtr ctx) override;
  tav::Status Stop() override;

  const config::Config& cfg() const { return cfg_; }
  const std::vector<uint8_t>& secretKey() const { return secretKey_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // The UDP socket, or -1 until it is open.
  int conn() const { return conn_.load(); }

 private:
  tav::Status prepare();
  // Opens the UDP socket and receives datagrams until the process ends.
  void udpServe();
  // Binds the socket described by cfg_.Tunnel; returns it or the error text.
  tav::Result<int> listenUdp();

  config::Config cfg_;
  tav::ContextPtr ctx_;
  tav::CancelContext::CancelFunc cancelFunc_;
  std::atomic<int> conn_{-1};
  std::shared_mutex namespaceLocker;
  std::vector<uint8_t> secretKey_;
  std::chrono::nanoseconds timeout_{kDefaultTimeout};
  std::thread udpThread_;
};

}  // namespace zelt
