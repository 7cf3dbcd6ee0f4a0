/*
 * Provides what tests share: a CI check, a free loopback port, a polling wait, and a logger whose
 * mutex lets a test read lines while other threads write them.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testkit {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. The socket is closed before returning, so nothing reserves the
  // port and a caller may lose it to another process.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // A last look after the deadline, for a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void CaptureLogger::Write(int level, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(level, std::string(message));
}

std::vector<std::pair<int, std::string>> CaptureLogger::Lines() const {
  // The copy is made under the lock, so the caller can walk it while writers append.
  std::lock_guard lock(mu_);
  return lines_;
}

int CaptureLogger::Count(int level, std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [l, line] : lines_) {
    if (l == level && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testkit
