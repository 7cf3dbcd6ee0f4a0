// A stand-in node for tests of the coordination server: a UDP socket on
// loopback that pings the server and receives its events.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zelt/message.h"
#include "zelt/server.h"

namespace zelt::fakes {

// A node's UDP socket on loopback.
class FakeNode {
 public:
  FakeNode() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeNode() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Ping(const Server& s, PingMessage m) {
    auto packed = PackMessage(s.SecretKey(), m);
    ASSERT_TRUE(packed);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.UdpPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next event this node receives, or nothing within the wait.
  std::optional<EventMessage> NextEvent(const Server& s, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(4096);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    auto m = UnpackMessage(s.SecretKey(), std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!m) return std::nullopt;
    if (auto* e = std::get_if<EventMessage>(&*m)) return *e;
    return std::nullopt;
  }

 private:
  int fd_;
  int port_;
};

}  // namespace zelt::fakes
