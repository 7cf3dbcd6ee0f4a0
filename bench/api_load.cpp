// Load helper for bench/api_bench.sh: computes access tokens, makes nodes
// available with pings, and runs the long-poll experiment against a running
// server on loopback.
//
//   api_load token SECRET ID
//   api_load ping UDP_PORT SECRET NAMESPACE ID_PREFIX COUNT
//   api_load longpoll HTTP_PORT SECRET SERVER_PID WAITERS
//
// longpoll opens WAITERS connections, sends each a GET "/relay/endpoints"
// that waits, measures the server's resident memory and CPU time while they
// wait, then publishes one change and times the replies. It prints one line
// of key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelt/internal/utils/token.h"
#include "zelt/message.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One blocking request and its whole answer (Connection: close).
std::string Request(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string Post(int port, const std::string& target, const std::string& body) {
  return Request(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system CPU time of the process, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

long Sequence(const std::string& answer) {
  auto at = answer.find("\"sequence\":");
  return at == std::string::npos ? -1 : std::strtol(answer.c_str() + at + 11, nullptr, 10);
}

// Whether buf holds a whole HTTP answer with a Content-Length body.
bool Complete(const std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  return buf.size() >= end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
}

// Many idle connections on one epoll set, each with what it has read.
class Waiters {
 public:
  ~Waiters() {
    for (int fd : fds_) close(fd);
    if (ep_ >= 0) close(ep_);
  }

  bool Connect(int port, int count) {
    ep_ = epoll_create1(0);
    fds_.assign(static_cast<size_t>(count), -1);
    bufs_.assign(fds_.size(), "");
    for (size_t i = 0; i < fds_.size(); ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = Loopback(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        std::perror("connect");
        return false;
      }
      fds_[i] = fd;
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    return true;
  }

  // Writes request on every connection.
  bool SendAll(const std::string& request) {
    for (int fd : fds_) {
      for (size_t off = 0; off < request.size();) {
        ssize_t n = write(fd, request.data() + off, request.size() - off);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == ENOTCONN) {
          std::this_thread::sleep_for(1ms);
        } else {
          std::perror("write");
          return false;
        }
      }
    }
    return true;
  }

  // Reads what arrives for a while; a connection closed with nothing read
  // shows as "closed".
  void Drain(std::chrono::milliseconds period) {
    for (auto until = Clock::now() + period; Clock::now() < until;) {
      for (size_t k : Ready(100)) {
        if (read(k) == 0 && bufs_[k].empty()) bufs_[k] = "closed";
      }
    }
  }

  // How many connections have an answer.
  int Answered() const {
    int n = 0;
    for (const auto& b : bufs_) n += !b.empty();
    return n;
  }

  // Waits up to limit for every connection's answer, counting from t0:
  // the arrival times in milliseconds, and the answers whose sequence is
  // not want.
  std::vector<double> AwaitAnswers(Clock::time_point t0, std::chrono::seconds limit, long want, int& wrong) {
    std::vector<double> arrival;
    arrival.reserve(fds_.size());
    std::vector<bool> done(fds_.size(), false);
    size_t complete = 0;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!bufs_[i].empty()) {
        done[i] = true;
        ++complete;
      }
    }
    while (complete < fds_.size() && Clock::now() - t0 < limit) {
      for (size_t k : Ready(100)) {
        const ssize_t r = read(k);
        if (done[k] || !(Complete(bufs_[k]) || r == 0)) continue;
        done[k] = true;
        ++complete;
        arrival.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (Sequence(bufs_[k]) != want) ++wrong;
      }
    }
    return arrival;
  }

  size_t size() const { return fds_.size(); }

 private:
  // The connections with something to read within timeout_ms.
  std::vector<size_t> Ready(int timeoutMs) {
    std::vector<size_t> out;
    int n = epoll_wait(ep_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
    for (int i = 0; i < n; ++i) out.push_back(events_[static_cast<size_t>(i)].data.u64);
    return out;
  }
  // Reads connection k dry; the last read's result.
  ssize_t read(size_t k) {
    char buf[8192];
    ssize_t r;
    while ((r = ::read(fds_[k], buf, sizeof buf)) > 0) bufs_[k].append(buf, static_cast<size_t>(r));
    return r;
  }

  int ep_ = -1;
  std::vector<int> fds_;
  std::vector<std::string> bufs_;
  std::vector<epoll_event> events_ = std::vector<epoll_event>(1024);
};

// Relay r1 publishes once; the sequence a reader then sees, or -1 with a
// message.
long PublishFirst(int port, const std::string& relay, const std::string& reader) {
  if (Post(port, "/relay/endpoints?" + relay, R"({"id":"r1","endpoints":["e:0"]})").find("\"data\":\"r1\"") ==
      std::string::npos) {
    std::fprintf(stderr, "relay r1 not admitted: is 127.0.0.1 among the relay URLs?\n");
    return -1;
  }
  return Sequence(Request(port, "GET /relay/endpoints?" + reader + "&seq=-1 HTTP/1.1\r\nHost: x\r\n"
                                "Connection: close\r\n\r\n"));
}

int LongPoll(int port, const std::string& secret, int pid, int waiters) {
  auto key = zelt::DeriveKey(secret);
  const std::string relay = "rid=r1&access_token=" + zelt::internal::utils::BuildAccessToken("r1", key);
  const std::string reader = "rid=reader&access_token=" + zelt::internal::utils::BuildAccessToken("reader", key);
  const long seq = PublishFirst(port, relay, reader);
  if (seq < 0) return 1;
  const long rss0 = RssKiB(pid);

  // Connections first, idle.
  Waiters w;
  if (!w.Connect(port, waiters)) return 1;
  std::this_thread::sleep_for(1s);
  const long rss1 = RssKiB(pid);

  // Then the requests, which all wait: the sequence is the current one.
  const std::string get = "GET /relay/endpoints?" + reader + "&seq=" + std::to_string(seq) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto sent_at = Clock::now();
  if (!w.SendAll(get)) return 1;
  auto sent = Clock::now() - sent_at;
  // Settle: nothing may answer yet.
  w.Drain(2s);
  const long rss2 = RssKiB(pid);
  const long cpu_a = CpuTicks(pid);
  auto cpu_from = Clock::now();
  w.Drain(5s);
  const long cpu_b = CpuTicks(pid);
  const double cpu_secs = std::chrono::duration<double>(Clock::now() - cpu_from).count();
  // Answers before the change are early: the wait did not hold.
  const int early = w.Answered();

  // One change; every waiter gets the new list.
  auto t0 = Clock::now();
  std::thread publisher([&] { Post(port, "/relay/endpoints?" + relay, R"({"id":"r1","endpoints":["e:1"]})"); });
  int wrong = 0;
  std::vector<double> arrival = w.AwaitAnswers(t0, 20s, seq + 1, wrong);
  publisher.join();
  std::sort(arrival.begin(), arrival.end());
  auto pct = [&](double p) { return arrival.empty() ? -1.0 : arrival[static_cast<size_t>(p * (arrival.size() - 1))]; };
  const long tck = sysconf(_SC_CLK_TCK);
  std::printf(
      "waiters=%d early=%d released=%zu wrong=%d send_ms=%.0f rss_before_kib=%ld rss_connected_kib=%ld "
      "rss_waiting_kib=%ld bytes_per_connection=%.0f bytes_per_wait=%.0f cpu_waiting_pct=%.2f "
      "release_p50_ms=%.1f release_p99_ms=%.1f release_all_ms=%.1f\n",
      waiters, early, arrival.size(), wrong, std::chrono::duration<double, std::milli>(sent).count(), rss0, rss1, rss2,
      1024.0 * static_cast<double>(rss2 - rss0) / waiters, 1024.0 * static_cast<double>(rss2 - rss1) / waiters,
      100.0 * static_cast<double>(cpu_b - cpu_a) / static_cast<double>(tck) / cpu_secs, pct(0.5), pct(0.99),
      arrival.empty() ? -1.0 : arrival.back());
  return early == 0 && wrong == 0 && arrival.size() == w.size() ? 0 : 1;
}

int Ping(int udp_port, const std::string& secret, const std::string& ns, const std::string& prefix, int count) {
  auto key = zelt::DeriveKey(secret);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(udp_port);
  for (int i = 1; i <= count; ++i) {
    auto packed = zelt::PackMessage(key, zelt::PingMessage{.ID = prefix + std::to_string(i), .Namespace = ns});
    if (!packed) return 1;
    sendto(fd, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "token") {
    std::printf("%s\n", zelt::internal::utils::BuildAccessToken(a[2], zelt::DeriveKey(a[1])).c_str());
    return 0;
  }
  if (a.size() == 6 && a[0] == "ping") return Ping(std::stoi(a[1]), a[2], a[3], a[4], std::stoi(a[5]));
  if (a.size() == 5 && a[0] == "longpoll") return LongPoll(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stoi(a[4]));
  std::fprintf(stderr,
               "usage: api_load token SECRET ID\n"
               "       api_load ping UDP_PORT SECRET NAMESPACE ID_PREFIX COUNT\n"
               "       api_load longpoll HTTP_PORT SECRET SERVER_PID WAITERS\n");
  return 2;
}
