// A blocking Redis client for the coordination server's store: one
// connection, shared by all threads, that reconnects on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/error.h"
#include "zelt/config/config.h"

struct redisContext;
struct redisReply;

namespace zelt::store {

// Field and value pairs of one hash.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // "", "tcp", "tcp4" or "tcp6" for host:port; "unix" for a socket path.
  std::string network;
  std::string address;
  // Sent with AUTH after every connection when not empty.
  std::string password;
  // Chosen with SELECT after every connection when not 0.
  int64_t db = 0;
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds commandTimeout{2000};

  // The options of the configuration's "redis" section, default time-outs.
  static Options FromConfig(const config::Redis& cfg);
};

// Every call blocks until the reply arrives or a time-out passes, so callers
// run it off the network threads. Commands are sent one at a time.
// A command that fails because the connection broke (the server restarted,
// say) reconnects once and is sent again; all commands offered here are
// idempotent, so a repeat is harmless. Error texts are one line, name the
// server's address and never contain the password.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  tav::Status Ping();
  // The field's text; absent when the key or field is missing, or on error.
  std::optional<std::string> HGet(std::string_view key, std::string_view field);
  tav::Status HSet(std::string_view key, const Fields& fields);
  // The keys matching a glob pattern, in the server's order; empty on error.
  std::vector<std::string> Keys(std::string_view pattern);
  tav::Status Del(std::string_view key);

  // How the server is named in error texts, e.g. "127.0.0.1:6379".
  const std::string& Address() const { return options_.address; }

 private:
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

  // Sends one command; a reply of error type is returned as an error.
  tav::Result<Reply> call(std::span<const std::string_view> args);
  tav::Status connectLocked();
  // Sends a command on the live connection; on a broken connection returns
  // the error with retry set when the command should go again on a new one.
  tav::Result<Reply> sendLocked(std::span<const std::string_view> args, bool& retry);
  void dropLocked();
  std::string clean(std::string_view text) const;
  tav::Error commandError(std::string_view command, std::string_view text) const;

  const Options options_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;  // guarded by mu_; null while disconnected
};

}  // namespace zelt::store
