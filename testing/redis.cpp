/*
 * Starts, queries and imitates Redis servers for tests, over forked processes, hiredis connections
 * and plain sockets. Starting a RedisServer fixes its directory, port and arguments; launch then
 * forks the process and sends PING until it answers, and Restart runs launch again over that
 * stored state. Monitor and FakePeer connect or listen in their constructors and record failure in
 * their fields instead of throwing. Failures reach the caller as false, a short list or text that
 * begins with "ERR: ", so results have to be checked.
 */
#include "testing/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testkit {

std::string SharedAddress() {
  const char* v = std::getenv("ZELT_TEST_REDIS");
  return v != nullptr ? std::string(v) : std::string();
}

// The process id separates test runs that share a server, the test's name separates tests within a
// run. With pid 4711, "Seeds/ClientTest.Keys/0" gives "zelt-test:4711:Seeds_ClientTest.Keys_0:".
std::string UniquePrefix() {
  // Outside a running test GoogleTest returns null here, and callers then share the name "none".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char& c : name) {
    // Glob characters would turn the prefix into a wildcard when a test puts it in a key pattern.
    if (c == '/' || c == '*' || c == '?' || c == '[' || c == ']') c = '_';
  }
  return "zelt-test:" + std::to_string(getpid()) + ":" + name + ":";
}

zelt::store::Options At(std::string address, std::string password, int64_t db, std::string network) {
  zelt::store::Options o;
  o.address = std::move(address);
  o.password = std::move(password);
  o.db = db;
  o.network = std::move(network);
  return o;
}

namespace {

// Arrays recurse and nesting is flattened: [1, [2, nil]] becomes "1,2,(nil)". An empty array gives
// an empty string, and a type without a case gives "?".
std::string ReplyText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
      return "ERR: " + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += ",";
        out += ReplyText(r->element[i]);
      }
      return out;
    }
  }
  return "?";
}

std::string RawOn(const std::string& host, int port, std::initializer_list<std::string_view> args,
                  const std::string& password) {
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, timeval{1, 0});
  // hiredis returns null when it cannot allocate; any other connection failure sits in err, and
  // that context still has to be freed.
  if (c == nullptr || c->err != 0) {
    std::string err = c != nullptr ? c->errstr : "no memory";
    if (c != nullptr) redisFree(c);
    return "ERR: " + err;
  }
  redisSetTimeout(c, timeval{2, 0});
  auto run = [&](std::vector<std::string_view> argv) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    // Lengths travel beside the pointers, so an argument may hold spaces or zero bytes and needs
    // no terminator.
    for (auto a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    // A null reply means the connection itself failed, so the reason is in the context and there
    // is no reply to free.
    if (r == nullptr) return "ERR: " + std::string(c->errstr);
    std::string text = ReplyText(r);
    freeReplyObject(r);
    return text;
  };
  std::string out;
  if (!password.empty()) out = run({"AUTH", password});
  // A failed AUTH stays the result and the command is not sent. Without a password out is still
  // empty, so the command runs.
  if (out.rfind("ERR: ", 0) != 0) out = run(std::vector<std::string_view>(args));
  redisFree(c);
  return out;
}

}  // namespace

std::string Raw(const std::string& address, std::initializer_list<std::string_view> args,
                const std::string& password) {
  size_t colon = address.rfind(':');
  return RawOn(address.substr(0, colon), std::atoi(address.c_str() + colon + 1), args, password);
}

Monitor::Monitor(const std::string& address) {
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  ctx_ = redisConnectWithTimeout(host.c_str(), std::atoi(address.c_str() + colon + 1), timeval{1, 0});
  if (ctx_ == nullptr) return;
  redisSetTimeout(ctx_, timeval{2, 0});
  auto* ok = ctx_->err == 0 ? static_cast<redisReply*>(redisCommand(ctx_, "MONITOR")) : nullptr;
  // The server acknowledges MONITOR with a status reply. An error reply, such as a demand for a
  // password, leaves the object not watching.
  const bool watching = ok != nullptr && ok->type == REDIS_REPLY_STATUS;
  if (ok != nullptr) freeReplyObject(ok);
  if (!watching) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

Monitor::~Monitor() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// Lines without the text are read and dropped, so a later call cannot find them. Fewer than count
// entries mean that the time ran out or the connection ended.
std::vector<std::string> Monitor::Next(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> seen;
  while (ctx_ != nullptr && seen.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This check also keeps a zero timeout from reaching the socket, where it would mean waiting
    // without limit.
    if (left.count() <= 0) break;
    // Each read gets what is left of the whole timeout: 1500 ms becomes 1 s and 500000 µs.
    redisSetTimeout(ctx_, timeval{left.count() / 1000, left.count() % 1000 * 1000});
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK) {
      // A time-out leaves the connection unusable.
      redisFree(ctx_);
      ctx_ = nullptr;
      break;
    }
    auto* r = static_cast<redisReply*>(raw);
    // 1700000000.123456 [0 127.0.0.1:5555] "HGET" "key" "field"
    std::string line = r->type == REDIS_REPLY_STATUS ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    const size_t args = line.find("] ");
    // The text is matched against the raw line, where arguments are still quoted: text that spans
    // two arguments must include the quotes.
    if (args == std::string::npos || line.find(text) == std::string::npos) continue;
    std::string command;
    for (char c : line.substr(args + 2)) {
      // Dropping the quotes turns "HGET" "key" "field" into HGET key field.
      if (c != '"') command += c;
    }
    seen.push_back(std::move(command));
  }
  return seen;
}

RedisServer::~RedisServer() {
  // The process works in dir_, so it must be gone before the directory is removed. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool RedisServer::Available() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // After the last entry start lands beyond the size and ends the loop: "/usr/bin:/bin" has 13
  // characters and start takes the values 0, 9 and 14.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/redis-server";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool RedisServer::Start(int port, std::vector<std::string> extra) {
  char tmpl[] = "/tmp/zelt-store-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  for (auto& arg : extra) {
    // The directory's name is known only now, so callers write {dir} in an argument, as in
    // "{dir}/redis.sock". The first occurrence in each argument is replaced.
    if (auto at = arg.find("{dir}"); at != std::string::npos) arg.replace(at, 5, dir_);
  }
  extra_ = std::move(extra);
  // A free port may be taken between the probe and the server's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port != 0 ? port : FreePort();
    if (launch()) return true;
    // A fixed port is tried once, since another attempt would use the same port; port 0 picks a
    // new one for each of up to five attempts.
    if (port != 0) break;
  }
  return false;
}

// Call Stop first: launch stores the new process id over the old one, and only the stored process
// is killed and reaped later.
bool RedisServer::Restart() { return launch(); }

bool RedisServer::StartSentinel(const std::string& masterName, int masterPort) {
  char tmpl[] = "/tmp/zelt-store-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  // A non-empty sentinelConfig_ is what makes launch start a sentinel.
  sentinelConfig_ = dir_ + "/sentinel.conf";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // A sentinel rewrites its file: it is written afresh for each attempt.
    std::FILE* f = std::fopen(sentinelConfig_.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f,
                 "port %d\nbind 127.0.0.1\ndir %s\n"
                 "sentinel monitor %s 127.0.0.1 %d 1\n"
                 "sentinel down-after-milliseconds %s 1000\n"
                 "sentinel failover-timeout %s 5000\n",
                 port_, dir_.c_str(), masterName.c_str(), masterPort, masterName.c_str(), masterName.c_str());
    std::fclose(f);
    if (launch()) return true;
  }
  return false;
}

bool RedisServer::launch() {
  std::vector<std::string> args = {"redis-server", "--port",       std::to_string(port_), "--bind",
                                   "127.0.0.1",    "--save",       "",                    "--appendonly",
                                   "no",           "--dir",        dir_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  // A sentinel takes its port and directory from the file, so the whole argument list is replaced,
  // extra_ included.
  if (!sentinelConfig_.empty()) args = {"redis-server", sentinelConfig_, "--sentinel"};
  std::vector<char*> argv;
  // The pointers refer into args, which must not change between here and execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("redis-server", argv.data());
    // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from
    // the test process.
    _exit(127);
  }
  pid_ = pid;
  // Any reply, NOAUTH included, means the server is serving.
  bool up = Eventually(
      [&] {
        int status = 0;
        // A child that has already exited, for instance because its port was taken, is reaped
        // here. Returning true then ends the wait early, and pid_ at -1 tells this case from
        // success.
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        if (pid_ < 0) return true;
        std::string reply = RawOn("127.0.0.1", port_, {"PING"}, "");
        // Other errors keep the wait going, so a refused connection or a server still loading its
        // data does not count as up.
        return reply.rfind("ERR: ", 0) != 0 || reply.find("NOAUTH") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!up || pid_ < 0) {
    Stop();
    return false;
  }
  return true;
}

// waitpid blocks until the process is gone, which frees its port for Restart. Resetting pid_ makes
// a second call do nothing, while port_, extra_ and dir_ stay.
void RedisServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

FakePeer::FakePeer() {
  // Close-on-exec: a redis-server started meanwhile must not hold the peer's
  // sockets open after the peer closes them.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Accepted sockets inherit it, so a redis-server may take the port over
  // while one of them sits in TIME_WAIT.
  const int one = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port in addr is still 0, so the kernel picks one and getsockname reads it back. On failure
  // port_ stays 0.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseListener();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

FakePeer::~FakePeer() {
  CloseConnection();
  CloseListener();
}

namespace {

// Waits until fd is readable or deadline passes.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  // poll would take a negative timeout as endless, so the remaining time is tested first. A closed
  // connection also counts as readable; the read that follows then returns 0.
  return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

bool FakePeer::AcceptAndReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (listener_ < 0 || !WaitReadable(listener_, deadline)) return false;
  // This overwrites conn_, so close an earlier connection before accepting another. A failed
  // accept leaves -1, which ReadUntil turns into false.
  conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  // Accepting and reading share one deadline: with 1000 ms and a client that connects after 300,
  // about 700 remain for the text.
  return ReadUntil(text, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

bool FakePeer::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The buffer lives for one call. Text split over several reads is found, but bytes that arrive
  // behind it in the same read are gone for the next call.
  std::string got;
  while (conn_ >= 0 && got.find(text) == std::string::npos) {
    char buf[512];
    if (!WaitReadable(conn_, deadline)) return false;
    ssize_t n = read(conn_, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return conn_ >= 0;
}

bool FakePeer::Write(std::string_view bytes) {
  // A short write counts as failure; the rest is not retried.
  return conn_ >= 0 && write(conn_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void FakePeer::CloseListener() {
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void FakePeer::CloseConnection() {
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
}

}  // namespace testkit
