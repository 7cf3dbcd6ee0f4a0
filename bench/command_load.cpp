// Load of one request type over many keep-alive connections: "app healthy"
// as command frames, or POST /-/healthy over HTTP, with the same client
// code, so that the two protocols' costs on the server compare fairly.
//
//   command_load --port P --mode cli|http [--conns 64] [--seconds 10] [--threads 2]
//
// Prints one line: "RESULT mode=cli rps=... p99_us=... errors=...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tav/entry/cli/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cli = tav::entry::cli;

// Measures a closed loop: each connection has one request outstanding, and a whole answer triggers
// the next, so the rate follows the server's pace. The main thread divides the connections among
// workers, and each worker runs its own epoll loop until a shared deadline. Workers write only to
// their own totals, which are merged after the join, so no locks are needed. The deadline is set
// before the workers connect, so connection setup uses up part of the run.
struct Options {
  int port = 0;
  bool http = false;
  int conns = 64;
  int seconds = 10;
  int threads = 2;
};

// One connection: sends a request, reads its whole answer, again.
struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
  // Used for command frames only; zero is left to the opening information frame.
  uint16_t seq = 0;
};

// Whether in holds a whole answer; removes it.
bool TakeAnswer(std::string& in, bool http) {
  if (http) {
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t cl = in.find("Content-Length: ");
    // A match past the blank line lies in the body and is not a header.
    if (cl == std::string::npos || cl > head) return false;
    size_t len = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    // With the blank line at offset 80 and a length of 2, the answer is whole at 86 bytes.
    if (in.size() < head + 4 + len) return false;
    in.erase(0, head + 4 + len);
    return true;
  }
  for (;;) {
    cli::Decoded d = cli::DecodeFrame(in);
    if (d.status != cli::Decoded::kFrame) return false;
    // Frames before the last are dropped as they arrive, so a later call resumes at the next
    // frame.
    in.erase(0, d.used);
    if (d.frame.Flag == cli::FlagLast) return true;
  }
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  // Sends each small request at once instead of letting the kernel hold it back to merge with
  // later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Totals {
  uint64_t answers = 0;
  uint64_t errors = 0;
  std::vector<uint32_t> latencies_us;
};

void Run(const Options& o, int conns, Clock::time_point end, Totals& t) {
  const std::string http_request = "POST /-/healthy HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  int ep = epoll_create1(0);
  std::vector<Conn> cs(static_cast<size_t>(conns));
  auto send = [&](Conn& c) {
    std::string bytes;
    if (o.http) {
      bytes = http_request;
    } else {
      // Steps 1, 2 and so on to 65535, then back to 1, skipping 0.
      c.seq = static_cast<uint16_t>(c.seq == 65535 ? 1 : c.seq + 1);
      (void)cli::AppendFrame(bytes, cli::newFrame(cli::FrameCommand, cli::FlagLast, c.seq, 0, "app healthy"));
    }
    // Taken before the write, so the latency includes the time spent in it.
    c.sent = Clock::now();
    if (write(c.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ++t.errors;
  };
  for (size_t i = 0; i < cs.size(); ++i) {
    cs[i].fd = Dial(o.port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index of its connection; the vector keeps its size, so the index stays
    // valid.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
    if (!o.http) {
      // The information exchange a shell starts with, out of the count.
      std::string info;
      (void)cli::AppendFrame(info, cli::newFrame(cli::FrameInfo, cli::FlagLast, 0, 0, ""));
      if (write(cs[i].fd, info.data(), info.size()) < 0) ++t.errors;
      for (char buf[4096]; !TakeAnswer(cs[i].in, false);) {
        ssize_t n = read(cs[i].fd, buf, sizeof buf);
        if (n <= 0) std::exit(1);
        cs[i].in.append(buf, static_cast<size_t>(n));
      }
    }
    // The first request starts the cycle; after this, only a completed answer sends another.
    send(cs[i]);
  }
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (Clock::now() < end) {
    // The 100 ms timeout lets the deadline be checked even when no answers come.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = cs[events[i].data.u64];
      // One read per event is enough: epoll is level-triggered here and reports leftover bytes
      // again, while a second read could block.
      ssize_t got = read(c.fd, buf, sizeof buf);
      if (got <= 0) {
        ++t.errors;
        // A closed socket stays readable, so leaving it in the set would wake the loop constantly
        // and count an error each time.
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      while (TakeAnswer(c.in, o.http)) {
        ++t.answers;
        t.latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent).count()));
        // Must follow the latency calculation, because sending overwrites the start time.
        send(c);
      }
    }
  }
  for (auto& c : cs) close(c.fd);
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options are read in pairs, so a trailing name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    if (k == "--mode") o.http = v == "http";
    if (k == "--conns") o.conns = std::atoi(v.c_str());
    if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    if (k == "--threads") o.threads = std::atoi(v.c_str());
  }
  if (o.port == 0) {
    std::fprintf(stderr, "usage: command_load --port P --mode cli|http [--conns N] [--seconds S] [--threads T]\n");
    return 2;
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<Totals> totals(static_cast<size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    // The remainder goes to the first threads: 64 connections over 3 threads gives 22, 21 and 21.
    int conns = o.conns / o.threads + (i < o.conns % o.threads ? 1 : 0);
    // The index and count are copied because they change or end with each pass; the rest outlives
    // the join.
    threads.emplace_back([&, i, conns] { Run(o, conns, end, totals[static_cast<size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Totals all;
  for (auto& t : totals) {
    all.answers += t.answers;
    all.errors += t.errors;
    all.latencies_us.insert(all.latencies_us.end(), t.latencies_us.begin(), t.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  // For 1000 samples this picks index 990; the index stays below the size for any non-empty list.
  const uint32_t p99 = all.latencies_us.empty() ? 0 : all.latencies_us[all.latencies_us.size() * 99 / 100];
  std::printf("RESULT mode=%s rps=%.0f p99_us=%u errors=%llu\n", o.http ? "http" : "cli",
              static_cast<double>(all.answers) / secs, p99, static_cast<unsigned long long>(all.errors));
  return 0;
}
