#include "tav/util/sys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tav::util::sys {
namespace {

// Sockets sharing a loopback port, bound (and listening, for TCP).
class Group {
 public:
  explicit Group(int type) : type_(type) {}
  ~Group() {
    for (int fd : fds_) ::close(fd);
    for (int fd : clients_) ::close(fd);
  }
  int Add() {
    int fd = ::socket(AF_INET, type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = Address();
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (type_ == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 256), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fds_.push_back(fd);
    return fd;
  }
  int Fd(size_t i) const { return fds_[i]; }
  void Close(size_t i) {
    ::close(fds_[i]);
    fds_[i] = -1;
  }
  sockaddr_in Address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Sends n datagrams or opens n connections, each from a port of its own.
  void Send(int n) const {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, type_ | SOCK_CLOEXEC, 0);
      sockaddr_in a = Address();
      if (type_ == SOCK_DGRAM) {
        EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
      } else {
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      }
      clients_.push_back(fd);
    }
  }
  // What socket i has taken: datagrams read or connections accepted.
  int Taken(size_t i) const {
    int n = 0;
    pollfd p{fds_[i], POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
      if (type_ == SOCK_DGRAM) {
        char b;
        if (::recv(fds_[i], &b, 1, 0) != 1) break;
      } else {
        int c = ::accept(fds_[i], nullptr, nullptr);
        if (c < 0) break;
        ::close(c);
      }
      ++n;
    }
    return n;
  }
 private:
  int type_;
  uint16_t port_ = 0;
  std::vector<int> fds_;
  mutable std::vector<int> clients_;
};

// Older sockets of a port that never read (a frozen process holds them),
// newer ones steered past them: everything sent afterwards reaches the
// newer ones, and still does once the older have closed.
TEST(SteerReusePortTest, NewTrafficGoesPastTheOlderSockets) {
  struct Case {
    const char* name;
    int type;
    unsigned older, newer;
  };
  const Case cases[] = {
      {"udp, one after one", SOCK_DGRAM, 1, 1},
      {"tcp, two after two", SOCK_STREAM, 2, 2},
      {"tcp, three after one", SOCK_STREAM, 1, 3},
  };
  constexpr int kSent = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(c.type);
    for (unsigned i = 0; i < c.older + c.newer; ++i) g.Add();
    ASSERT_EQ(SteerReusePort(g.Fd(c.older), c.older, c.newer), 0);
    g.Send(kSent);
    int older = 0, newer = 0;
    for (unsigned i = 0; i < c.older; ++i) older += g.Taken(i);
    for (unsigned i = c.older; i < c.older + c.newer; ++i) newer += g.Taken(i);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(newer, kSent);

    // The positions past the group's end now: the kernel chooses again.
    for (unsigned i = 0; i < c.older; ++i) g.Close(i);
    g.Send(kSent);
    newer = 0;
    for (unsigned i = c.older; i < c.older + c.newer; ++i) newer += g.Taken(i);
    EXPECT_EQ(newer, kSent);
  }
}

TEST(SteerReusePortTest, Errors) {
  EXPECT_EQ(SteerReusePort(-1, 0, 1), EBADF);
  Group g(SOCK_DGRAM);
  EXPECT_EQ(SteerReusePort(g.Add(), 0, 0), EINVAL) << "no socket to steer to";
}

// Each size is taken and given back by the right means (the address
// sanitizer reports a mismatch), and a large one starts a huge page (a
// small one may too, by chance of the heap).
TEST(LargeAllocatorTest, TablesOfEverySizeAreUsableAndLargeOnesStartAHugePage) {
  constexpr size_t kWords = kHugePage / sizeof(uint64_t);
  const struct {
    const char* name;
    size_t words;
    bool large;
  } cases[] = {
      {"one word", 1, false},
      {"just under a huge page", kWords - 1, false},
      {"one huge page", kWords, true},
      {"a word past three huge pages", 3 * kWords + 1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<uint64_t, LargeAllocator<uint64_t>> table(tc.words);
    for (size_t i = 0; i < table.size(); ++i) table[i] = i * 7;
    if (tc.large) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(table.data()) % kHugePage, 0u);
    }
    // Growing gives the old block back and takes a larger one.
    table.push_back(1);
    table.shrink_to_fit();
    for (size_t i = 0; i < tc.words; ++i) ASSERT_EQ(table[i], i * 7) << i;
    EXPECT_EQ(table.back(), 1u);
  }
}

}  // namespace
}  // namespace tav::util::sys
