// A stand-in operator for command service tests: a client speaking raw
// frames on a blocking socket.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tav/entry/cli/frame.h"

namespace tav::entry::cli::testing {

// Connects to 127.0.0.1:port; every read waits at most 10 s.
class FrameClient {
 public:
  explicit FrameClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FrameClient() { close(fd_); }
  int fd() const { return fd_; }

  void Send(uint8_t type, const std::string& data, int64_t timeout = 0) {
    ASSERT_TRUE(writeFrame(fd_, newFrame(type, FlagLast, ++seq_, timeout, data)));
  }
  // The frames of the next reply, up to its last.
  std::vector<Frame> Reply() {
    std::vector<Frame> frames;
    for (;;) {
      auto f = readFrame(fd_);
      if (!f) {
        error_ = f.error().text();
        return frames;
      }
      frames.push_back(*f);
      if (f->Flag == FlagLast) return frames;
    }
  }
  // The reply's text: its data joined, or its error.
  std::string Ask(uint8_t type, const std::string& data, int64_t timeout = 0) {
    Send(type, data, timeout);
    std::string out;
    for (const auto& f : Reply()) {
      EXPECT_EQ(f.Seq, seq_);
      EXPECT_EQ(f.Type, type);
      out += f.Error.empty() ? f.Data : f.Error;
    }
    return out;
  }
  std::string Command(const std::string& line, int64_t timeout = 0) { return Ask(FrameCommand, line, timeout); }
  // Whether the server closed the connection within timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return read(fd_, &c, 1) <= 0;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  uint16_t seq_ = 0;
  std::string error_;
};

}  // namespace tav::entry::cli::testing
