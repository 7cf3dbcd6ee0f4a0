#include "tests/e2e/node.h"

#include <arpa/inet.h>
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
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
  close(fd);
  if (sent != static_cast<ssize_t>(packed->size())) return "";
  return "127.0.0.1:" + std::to_string(ntohs(from.sin_port));
}

}  // namespace e2e
