/*
 * Replaces the global allocation operators with counting ones and gathers measuring and socket
 * helpers for UDP benchmarks. Each operator new goes through one of two allocators that bump a
 * shared atomic counter, so the allocations of a stretch of work are the difference between two
 * readings. CPU time comes from getrusage for the process and from /proc for single threads. A
 * failed socket, buffer size or bind call ends the process through Die, so callers get no error to
 * check.
 */
#include "bench/udp_common.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

namespace {
// Frees do not lower it. Relaxed order is enough because no other data is published through it.
std::atomic<int64_t> g_allocations{0};

void* Allocate(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(a);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 128. Zero
  // stays zero, so one full unit is requested below.
  const size_t size = (n + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, size == 0 ? align : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every replaceable allocation form counts; the nothrow forms of libstdc++
// call these.
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace udpbench {

int64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

namespace {
rusage Usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}
std::chrono::nanoseconds Duration(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}
}  // namespace

std::chrono::nanoseconds ProcessCPU() {
  const rusage u = Usage();
  return Duration(u.ru_utime) + Duration(u.ru_stime);
}

std::chrono::nanoseconds ProcessSystemCPU() { return Duration(Usage().ru_stime); }

std::map<int, uint64_t> ThreadCPU() {
  std::map<int, uint64_t> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty map instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    uint64_t ns = 0;
    // The first field is the thread's time on CPU in nanoseconds. A thread that exits before the
    // read is left out.
    if (in >> ns) out[std::atoi(entry.path().filename().c_str())] = ns;
  }
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  // {1, 3, 10} gives 3; {1, 3, 5, 10} gives (3 + 5) / 2 = 4.
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int BoundLoopbackSocket(uint16_t* port, int rcvbuf, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
  if (rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    Die(std::string("SO_RCVBUF: ") + std::strerror(errno));
  }
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(std::string("bind: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

bool RaiseFileLimit(uint64_t n) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= n) return true;
  // An unprivileged process can raise its soft limit only up to the hard one.
  if (r.rlim_max < n) return false;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

double Flag(int argc, char** argv, const std::string& name, double fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    // The prefix includes "=", so "--rate" does not match "--rates=5". The first match wins, and
    // text that is not a number reads as 0.
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atof(argv[i] + prefix.size());
  }
  return fallback;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  // Skips destructors and atexit handlers, so threads still running do not see globals torn down.
  std::_Exit(1);
}

void RunPair(int pair, int only, const std::function<void()>& server, const std::function<void()>& bare) {
  if (only == 1) {
    server();
  } else if (only == 2) {
    bare();
  } else if (pair % 2 == 0) {
    server();
    bare();
  } else {
    bare();
    server();
  }
}

}  // namespace udpbench
