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
  // Instead of address: the master that these sentinels (host:port, asked
  // in turn) name masterName. It is found again whenever the connection
  // breaks, a write is refused as READONLY, or the server found is no
  // longer the master.
  std::vector<std::string> sentinels;
  std::string masterName;
  std::chrono::milliseconds connectTimeout{2000};
  // Bounds one call, a single command or a whole batch, from its first byte
  // sent to its last reply read.
  std::chrono::milliseconds commandTimeout{2000};

  // The options of the configuration's "redis" section, default time-outs.
  static Options FromConfig(const config::Redis& cfg);
};

// The lease that guards an active instance's writes: a guarded write is
// made only while holder holds leaseKey; otherwise the server refuses it
// with an error reply that IsFenced() recognises.
struct Guard {
  std::string leaseKey;
  std::string holder;
};

// Commands sent together in one write, their replies read in order: one
// round trip for all of them. Only idempotent commands are offered, so the
// whole batch may be sent again on a new connection. The batch shares one
// command time-out: keep it to what the server answers well within that
// (a few thousand small commands).
class Batch {
 public:
  Batch& Ping();
  Batch& HGet(std::string_view key, std::string_view field);
  // HSET with no fields is refused by the server with an error reply.
  Batch& HSet(std::string_view key, const Fields& fields);
  Batch& Keys(std::string_view pattern);
  Batch& Del(std::string_view key);
  // HSET and DEL made only while guard's holder holds the lease. A batch
  // with one is not even sent once the process's fence has closed
  // (tav/fence.h): Pipeline fails with "fenced: ...".
  Batch& HSet(const Guard& guard, std::string_view key, const Fields& fields);
  Batch& Del(const Guard& guard, std::string_view key);
  // Waits until replicas replicas have taken this connection's writes so
  // far, or timeout passes: the count that did.
  Batch& Wait(int64_t replicas, std::chrono::milliseconds timeout);
  // Runs a Lua script; it must be idempotent, like every command here (a
  // broken connection sends it again).
  Batch& Eval(std::string_view script, std::span<const std::string_view> keys,
              std::span<const std::string_view> args);

  size_t Size() const { return names_.size(); }
  bool Empty() const { return names_.empty(); }
  void Clear();

 private:
  friend class Client;
  void add(std::string_view name, std::span<const std::string_view> args);

  std::string wire_;                     // the commands, encoded as the server reads them
  std::vector<std::string_view> names_;  // lower-case command names, for error texts
  bool guarded_ = false;                 // holds a write guarded by a lease
};

// The reply to one command of a batch.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  // kString and kStatus: the value; kError: the one-line error text, which
  // names the server and the command.
  std::string text;
  int64_t integer = 0;
  // kArray: the elements that are strings (as KEYS returns them).
  std::vector<std::string> elements;

  bool IsError() const { return type == Type::kError; }
  // A guarded write refused because the lease is no longer its holder's.
  bool IsFenced() const { return fenced; }
  bool fenced = false;
  // The value of a string reply; absent for nil, errors and other types.
  std::optional<std::string> String() const;
};

// Every call blocks until the replies arrive or the command time-out
// passes, so callers run it off the network threads. A call sends one
// command, or one batch.
// A call that fails because the connection broke (the server restarted,
// say) reconnects once and sends everything again; all commands offered here
// are idempotent, so a repeat is harmless. Error texts are one line, name the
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
  // The script's reply; an error reply is the error.
  tav::Result<Reply> Eval(std::string_view script, std::span<const std::string_view> keys,
                          std::span<const std::string_view> args);
  // The replies to batch's commands, in order; an error reply of one command
  // is its entry, a connection that fails or a time-out is the call's error
  // (no partial replies: the batch went, or may have gone, in part).
  tav::Result<std::vector<Reply>> Pipeline(const Batch& batch);

  // How the server is named in error texts, e.g. "127.0.0.1:6379": with
  // sentinels, the master found last (empty before the first).
  std::string Address() const;

 private:
  using Clock = std::chrono::steady_clock;

  // One command's reply; an error reply becomes the error.
  tav::Result<Reply> call(const Batch& batch);
  // Connects to the configured server, or to the master the sentinels
  // name, which must say so itself (ROLE).
  tav::Status connectLocked();
  // Connects to address and sends the setup commands.
  tav::Status connectToLocked(const std::string& address);
  // The master's host:port as sentinel names it.
  tav::Result<std::string> askSentinelLocked(const std::string& sentinel);
  // Whether the connected server answers ROLE as a master.
  tav::Status checkMasterLocked();
  // Sends batch on the live connection; on a broken connection returns the
  // error with retry set when the batch should go again on a new one.
  tav::Result<std::vector<Reply>> exchangeLocked(const Batch& batch, bool& retry);
  // Sets the socket's time-out for the next read or write so that it ends
  // by deadline; false once deadline has passed.
  bool armLocked(Clock::time_point deadline);
  void dropLocked();
  std::string clean(std::string_view text) const;
  tav::Error commandError(std::string_view command, std::string_view text) const;

  const Options options_;
  mutable std::mutex mu_;
  std::string address_;  // the server connected to last; guarded by mu_
  bool stale_ = false;   // a reply said READONLY: find the master again; guarded by mu_
  redisContext* ctx_ = nullptr;  // guarded by mu_; null while disconnected
  std::chrono::milliseconds armed_{0};  // the socket's time-out; guarded by mu_
};

}  // namespace zelt::store
