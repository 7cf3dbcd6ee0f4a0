/*
 * Plays a node over loopback UDP: it packs pings with the shared key, sends them to the server's
 * port and unpacks the events that come back. SendPing uses a throwaway socket and so cannot hear
 * an answer, while UdpNode keeps one bound socket for both directions, so that events sent to its
 * ping's source address reach it. NextEvent handles a single datagram, and WaitEvent calls it
 * until one matches or time runs out. Failures are returned as "", false or nullopt, leaving the
 * caller to assert.
 */
#include "tests/e2e/node.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelt/message.h"

namespace e2e {

std::string SendPing(int udpPort, const std::vector<uint8_t>& key, const std::string& id, const std::string& ns) {
  auto packed = zelt::PackMessage(key, zelt::PingMessage{.ID = id, .Namespace = ns});
  if (!packed) return "";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t sent = sendto(fd, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // Must come after sendto, which makes the kernel assign the port, and before close. The socket
  // was never bound to an address, so only the port is taken from here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
  close(fd);
  if (sent != static_cast<ssize_t>(packed->size())) return "";
  return "127.0.0.1:" + std::to_string(ntohs(from.sin_port));
}

UdpNode::UdpNode(int udpPort, std::vector<uint8_t> key) : port_(udpPort), key_(std::move(key)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 fixes the port now, so Addr() is valid before the first ping.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpNode::~UdpNode() { close(fd_); }

std::string UdpNode::Addr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

bool UdpNode::Ping(const std::string& id, const std::string& ns) {
  auto packed = zelt::PackMessage(key_, zelt::PingMessage{.ID = id, .Namespace = ns});
  if (!packed) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // True means only that the whole datagram was handed to the kernel, not that the server received
  // it.
  return sendto(fd_, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(packed->size());
}

// An empty result does not prove that wait has passed: a datagram that cannot be unpacked, or is
// not an event, is consumed and also gives nullopt.
std::optional<zelt::EventMessage> UdpNode::NextEvent(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(4096);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  auto m = zelt::UnpackMessage(key_, std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
  if (!m) return std::nullopt;
  if (auto* e = std::get_if<zelt::EventMessage>(&*m)) return *e;
  return std::nullopt;
}

std::optional<zelt::EventMessage> UdpNode::WaitEvent(const std::string& action, const std::string& about,
                                                     std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Recomputed on each turn so that passed-over events do not extend the total: with a 10 s wait
    // and an unrelated event after 4 s, about 6 s remain.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto e = NextEvent(left);
    if (e && e->Action == action && e->NodeValue && e->NodeValue->ID == about) return e;
  }
  return std::nullopt;
}

}  // namespace e2e
