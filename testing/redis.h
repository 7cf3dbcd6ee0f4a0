// Redis servers for the store's tests: the shared one that the test run
// starts, private redis-server processes, and a peer that plays a server
// by hand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "testing/testing.h"
#include "zelt/store/redis.h"

struct redisContext;

namespace testkit {

// host:port of the shared test server (ZELT_TEST_REDIS), or empty.
std::string SharedAddress();

// Client options for address; the rest as given.
zelt::store::Options At(std::string address, std::string password = "", int64_t db = 0, std::string network = "");

// A key prefix no other test uses, e.g. "zelt-test:4711:ClientTest.Keys:".
std::string UniquePrefix();

// Sends one command on a connection of its own; the reply as text (an
// array's elements joined by commas), or "ERR: <text>".
std::string Raw(const std::string& address, std::initializer_list<std::string_view> args,
                const std::string& password = "");

// A redis-server of our own on a loopback port, without persistence.
class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  static bool Available();

  // Starts on a free port (port 0) or the given one, with extra arguments.
  bool Start(int port = 0, std::vector<std::string> extra = {});
  // Ends the process with SIGKILL, as a crash would, and reaps it.
  void Stop();
  // Starts a sentinel instead, on a free port, watching the master at
  // masterPort under masterName (quorum 1, down after a second).
  bool StartSentinel(const std::string& masterName, int masterPort);
  // Starts again on the same port with the same arguments.
  bool Restart();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

 private:
  bool launch();

  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> extra_;
  std::string dir_;
  std::string sentinelConfig_;  // the configuration file, for a sentinel
};

// The commands a Redis server executes, as MONITOR shows them: one text per
// command, its arguments joined by spaces.
class Monitor {
 public:
  // Watches the server at address from now on.
  explicit Monitor(const std::string& address);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  bool Watching() const { return ctx_ != nullptr; }
  // The next commands that contain text, until count of them have been
  // seen or timeout passes.
  std::vector<std::string> Next(std::string_view text, size_t count, std::chrono::milliseconds timeout);

 private:
  redisContext* ctx_ = nullptr;
};

// A loopback listener that plays the server by hand: it shows when a
// command is in flight and decides when, and whether, it is answered.
class FakePeer {
 public:
  FakePeer();
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  // Accepts one connection and reads from it until text has arrived.
  bool AcceptAndReadUntil(std::string_view text, std::chrono::milliseconds timeout);
  // Reads on from the accepted connection until text has arrived.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout);
  bool Write(std::string_view bytes);
  // Closing the listener first makes later connection attempts fail.
  void CloseListener();
  void CloseConnection();

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

}  // namespace testkit
