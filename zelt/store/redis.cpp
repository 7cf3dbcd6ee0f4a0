#include "zelt/store/redis.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>

#include "tav/fence.h"
#include "tav/util/addr.h"

namespace zelt::store {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() <= 0) d = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// hiredis writes with write(2): a server that went away would end the
// process with SIGPIPE instead of failing the command with EPIPE.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// "Connection refused" reads better inside a sentence as "connection refused".
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The port of a store address: 1 to 65535.
tav::Result<int> PortOf(std::string_view port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return tav::Fail("invalid port \"" + std::string(port) + "\"");
  }
  return value;
}

}  // namespace

Options Options::FromConfig(const config::Redis& cfg) {
  Options o;
  o.network = cfg.Network;
  o.address = cfg.Address;
  o.password = cfg.Password;
  o.db = cfg.DB;
  o.sentinels = cfg.Sentinels;
  o.masterName = cfg.MasterName;
  return o;
}

void Batch::add(std::string_view name, std::span<const std::string_view> args) {
  // The server's request form: an array of bulk strings.
  wire_ += '*';
  wire_ += std::to_string(args.size());
  wire_ += "\r\n";
  for (std::string_view a : args) {
    wire_ += '$';
    wire_ += std::to_string(a.size());
    wire_ += "\r\n";
    wire_ += a;
    wire_ += "\r\n";
  }
  names_.push_back(name);
}

Batch& Batch::Ping() {
  const std::array<std::string_view, 1> args{"PING"};
  add("ping", args);
  return *this;
}

Batch& Batch::HGet(std::string_view key, std::string_view field) {
  const std::array<std::string_view, 3> args{"HGET", key, field};
  add("hget", args);
  return *this;
}

Batch& Batch::HSet(std::string_view key, const Fields& fields) {
  std::vector<std::string_view> args;
  args.reserve(2 + 2 * fields.size());
  args.push_back("HSET");
  args.push_back(key);
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  add("hset", args);
  return *this;
}

Batch& Batch::Keys(std::string_view pattern) {
  const std::array<std::string_view, 2> args{"KEYS", pattern};
  add("keys", args);
  return *this;
}

Batch& Batch::Del(std::string_view key) {
  const std::array<std::string_view, 2> args{"DEL", key};
  add("del", args);
  return *this;
}

namespace {

// The lease check and the write in one step, so that nothing lands after
// the lease has passed to another holder.
constexpr std::string_view kGuardedHSet = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return redis.error_reply('FENCED the lease has another holder') end
return redis.call('HSET', KEYS[2], unpack(ARGV, 2))
)lua";

constexpr std::string_view kGuardedDel = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return redis.error_reply('FENCED the lease has another holder') end
return redis.call('DEL', KEYS[2])
)lua";

}  // namespace

Batch& Batch::HSet(const Guard& guard, std::string_view key, const Fields& fields) {
  const std::array<std::string_view, 2> keys{guard.leaseKey, key};
  std::vector<std::string_view> args;
  args.reserve(1 + 2 * fields.size());
  args.push_back(guard.holder);
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  guarded_ = true;
  return Eval(kGuardedHSet, keys, args);
}

Batch& Batch::Del(const Guard& guard, std::string_view key) {
  const std::array<std::string_view, 2> keys{guard.leaseKey, key};
  const std::array<std::string_view, 1> args{guard.holder};
  guarded_ = true;
  return Eval(kGuardedDel, keys, args);
}

Batch& Batch::Wait(int64_t replicas, std::chrono::milliseconds timeout) {
  const std::string count = std::to_string(replicas), millis = std::to_string(timeout.count());
  const std::array<std::string_view, 3> args{"WAIT", count, millis};
  add("wait", args);
  return *this;
}

Batch& Batch::Eval(std::string_view script, std::span<const std::string_view> keys,
                   std::span<const std::string_view> args) {
  const std::string count = std::to_string(keys.size());
  std::vector<std::string_view> all{"EVAL", script, count};
  all.insert(all.end(), keys.begin(), keys.end());
  all.insert(all.end(), args.begin(), args.end());
  add("eval", all);
  return *this;
}

void Batch::Clear() {
  wire_.clear();
  names_.clear();
  guarded_ = false;
}

std::optional<std::string> Reply::String() const {
  if (type != Type::kString) return std::nullopt;
  return text;
}

Client::Client(Options options) : options_(std::move(options)), address_(options_.address) { IgnoreSigpipe(); }

std::string Client::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

Client::~Client() { dropLocked(); }

std::string Client::clean(std::string_view text) const {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The server does not echo passwords today; make sure no future reply or
  // library message can carry one into a log line.
  const std::string& pw = options_.password;
  if (!pw.empty()) {
    for (size_t at = out.find(pw); at != std::string::npos; at = out.find(pw, at + 3)) {
      out.replace(at, pw.size(), "***");
    }
  }
  return out;
}

tav::Error Client::commandError(std::string_view command, std::string_view text) const {
  return tav::Error("redis " + address_ + ": " + std::string(command) + ": " + clean(text));
}

void Client::dropLocked() {
  if (ctx_ != nullptr) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

tav::Status Client::connectLocked() {
  stale_ = false;
  if (options_.sentinels.empty()) return connectToLocked(options_.address);
  // A sentinel may lag behind a failover: the server it names must say it
  // is the master, or the next sentinel is asked.
  std::string why = "no sentinels";
  for (const std::string& sentinel : options_.sentinels) {
    auto master = askSentinelLocked(sentinel);
    if (!master) {
      why = sentinel + ": " + master.error().text();
      continue;
    }
    auto st = connectToLocked(*master);
    if (st) st = checkMasterLocked();
    if (st) return {};
    dropLocked();
    why = sentinel + ": " + st.error().text();
  }
  return tav::Fail("sentinels find no master " + options_.masterName + ": " + clean(why));
}

tav::Result<std::string> Client::askSentinelLocked(const std::string& sentinel) {
  auto hp = tav::util::addr::SplitHostPort(sentinel);
  if (!hp) return std::unexpected(hp.error());
  auto port = PortOf(hp->port);
  if (!port) return std::unexpected(port.error());
  const std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  redisContext* c = redisConnectWithTimeout(host.c_str(), *port, ToTimeval(options_.connectTimeout));
  if (c == nullptr) return tav::Fail("cannot allocate a connection");
  std::unique_ptr<redisContext, void (*)(redisContext*)> conn(c, redisFree);
  if (c->err != 0) return tav::Fail(LowerFirst(c->errstr));
  redisSetTimeout(c, ToTimeval(options_.commandTimeout));
  std::unique_ptr<redisReply, void (*)(void*)> r(
      static_cast<redisReply*>(redisCommand(c, "SENTINEL get-master-addr-by-name %b", options_.masterName.data(),
                                            options_.masterName.size())),
      freeReplyObject);
  if (!r) return tav::Fail(c->err == REDIS_ERR_IO && errno == EAGAIN ? "i/o timeout" : LowerFirst(c->errstr));
  if (r->type == REDIS_REPLY_ERROR) return tav::Fail(std::string(r->str, r->len));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING) {
    return tav::Fail("no master named " + options_.masterName);
  }
  return tav::util::addr::JoinHostPort(std::string_view(r->element[0]->str, r->element[0]->len),
                                       std::string_view(r->element[1]->str, r->element[1]->len));
}

tav::Status Client::checkMasterLocked() {
  Batch role;
  const std::array<std::string_view, 1> args{"ROLE"};
  role.add("role", args);
  bool retry = false;
  auto replies = exchangeLocked(role, retry);
  if (!replies) return std::unexpected(replies.error());
  const Reply& r = replies->front();
  if (r.IsError()) return tav::Fail(r.text);
  if (r.type != Reply::Type::kArray || r.elements.empty() || r.elements.front() != "master") {
    return std::unexpected(commandError("role", "not the master"));
  }
  return {};
}

tav::Status Client::connectToLocked(const std::string& address) {
  address_ = address;
  const std::string& net = options_.network;
  const std::string kind = net.empty() ? "tcp" : net;
  auto dialError = [&](std::string_view text) {
    return tav::Fail("dial " + kind + " " + address + ": " + clean(text));
  };
  if (address.empty()) return dialError("no address");

  const timeval connectTv = ToTimeval(options_.connectTimeout);
  redisContext* c = nullptr;
  if (net == "unix") {
    c = redisConnectUnixWithTimeout(address.c_str(), connectTv);
  } else if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    auto hp = tav::util::addr::SplitHostPort(address);
    if (!hp) return dialError(hp.error().text());
    auto port = PortOf(hp->port);
    if (!port) return dialError(port.error().text());
    std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
    if (net == "tcp4" || net == "tcp6") {
      // The numeric address of one family, so that tcp4 and tcp6 hold.
      auto numeric = tav::util::addr::Resolve(host, net == "tcp4" ? AF_INET : AF_INET6);
      if (!numeric) return dialError(numeric.error().text());
      host = numeric->front().to_string();
    }
    c = redisConnectWithTimeout(host.c_str(), *port, connectTv);
  } else {
    return dialError("unknown network " + net);
  }
  if (c == nullptr) return dialError("cannot allocate a connection");
  if (c->err != 0) {
    std::string text = LowerFirst(c->errstr);
    redisFree(c);
    return dialError(text);
  }
  redisSetTimeout(c, ToTimeval(options_.commandTimeout));
  armed_ = options_.commandTimeout;
  // Notices a server that vanished without closing while we sit idle. Unix
  // sockets have no keep-alive (and hiredis would mark the context failed).
  if (net != "unix") redisEnableKeepAlive(c);
  ctx_ = c;

  Batch setup;
  if (!options_.password.empty()) {
    const std::array<std::string_view, 2> auth{"AUTH", options_.password};
    setup.add("auth", auth);
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    const std::array<std::string_view, 2> select{"SELECT", db};
    setup.add("select", select);
  }
  if (setup.Empty()) return {};
  bool retry = false;
  auto replies = exchangeLocked(setup, retry);
  if (!replies) {
    dropLocked();
    return std::unexpected(replies.error());
  }
  for (const Reply& r : *replies) {
    if (r.IsError()) {
      dropLocked();
      return tav::Fail(r.text);
    }
  }
  return {};
}

// The socket's time-out is left alone while it is close to what remains
// of the deadline: re-arming it costs two system calls per round trip.
bool Client::armLocked(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  const auto slack = options_.commandTimeout / 8;
  if (left > armed_ + slack || left + slack < armed_) {
    redisSetTimeout(ctx_, ToTimeval(left));
    armed_ = left;
  }
  return true;
}

tav::Result<std::vector<Reply>> Client::exchangeLocked(const Batch& batch, bool& retry) {
  retry = false;
  const auto deadline = Clock::now() + options_.commandTimeout;
  // The connection is in an unknown state after any failure here: a late
  // reply could pair with the next command, so it is never used again.
  auto broken = [&](std::string_view name, int savedErrno) {
    const bool timedOut =
        ctx_->err == 0 || (ctx_->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK));
    std::string text = timedOut ? "i/o timeout" : LowerFirst(ctx_->errstr);
    // A time-out means a slow or stuck server, not a restarted one: sending
    // again would only double the wait.
    retry = !timedOut;
    dropLocked();
    return std::unexpected(commandError(name, text));
  };

  if (redisAppendFormattedCommand(ctx_, batch.wire_.data(), batch.wire_.size()) != REDIS_OK) {
    dropLocked();
    return std::unexpected(commandError(batch.names_.front(), "out of memory"));
  }
  for (int done = 0; done == 0;) {
    if (!armLocked(deadline)) return broken(batch.names_.front(), 0);
    errno = 0;
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) return broken(batch.names_.front(), errno);
  }

  std::vector<Reply> replies;
  replies.reserve(batch.Size());
  for (std::string_view name : batch.names_) {
    void* raw = nullptr;
    while (true) {
      if (redisReaderGetReply(ctx_->reader, &raw) != REDIS_OK) {
        // Bytes that are not the server's protocol: nothing to retry.
        std::string text = LowerFirst(ctx_->reader->errstr);
        dropLocked();
        return std::unexpected(commandError(name, text));
      }
      if (raw != nullptr) break;
      if (!armLocked(deadline)) return broken(name, 0);
      errno = 0;
      if (redisBufferRead(ctx_) != REDIS_OK) return broken(name, errno);
    }
    std::unique_ptr<redisReply, void (*)(void*)> r(static_cast<redisReply*>(raw), freeReplyObject);
    Reply& out = replies.emplace_back();
    switch (r->type) {
      case REDIS_REPLY_STRING:
        out.type = Reply::Type::kString;
        out.text.assign(r->str, r->len);
        break;
      case REDIS_REPLY_STATUS:
        out.type = Reply::Type::kStatus;
        out.text.assign(r->str, r->len);
        break;
      case REDIS_REPLY_ERROR:
        // A master turned replica: the next call finds the master again.
        if (std::string_view(r->str, r->len).starts_with("READONLY")) stale_ = true;
        out.type = Reply::Type::kError;
        out.fenced = std::string_view(r->str, r->len).starts_with("FENCED ");
        out.text = commandError(name, std::string_view(r->str, r->len)).text();
        break;
      case REDIS_REPLY_INTEGER:
        out.type = Reply::Type::kInteger;
        out.integer = r->integer;
        break;
      case REDIS_REPLY_ARRAY:
        out.type = Reply::Type::kArray;
        out.elements.reserve(r->elements);
        for (size_t i = 0; i < r->elements; ++i) {
          const redisReply* e = r->element[i];
          if (e->type == REDIS_REPLY_STRING) out.elements.emplace_back(e->str, e->len);
        }
        break;
      default:
        break;  // nil
    }
  }
  return replies;
}

tav::Result<std::vector<Reply>> Client::Pipeline(const Batch& batch) {
  if (batch.Empty()) return std::vector<Reply>{};
  // Past its deadline the process may have lost the lease unseen: its
  // writes wait (or fail) rather than reach Redis, where only the lease
  // check would stop them.
  if (batch.guarded_ && !tav::fence::Open()) return tav::Fail("fenced: past the lease's deadline");
  std::lock_guard lock(mu_);
  bool fresh = false;
  if (ctx_ == nullptr) {
    if (auto st = connectLocked(); !st) return std::unexpected(st.error());
    fresh = true;
  }
  bool retry = false;
  auto replies = exchangeLocked(batch, retry);
  if (stale_) {
    // Written to a replica: nothing was changed, so the batch goes again
    // to the master the sentinels name now.
    dropLocked();
    if (options_.sentinels.empty()) return replies;
    if (auto st = connectLocked(); !st) return std::unexpected(st.error());
    return exchangeLocked(batch, retry);
  }
  // Only a connection that had been idle may have died unnoticed; a fresh
  // one that fails at once would fail again.
  if (replies || !retry || fresh) return replies;
  if (auto st = connectLocked(); !st) return std::unexpected(st.error());
  return exchangeLocked(batch, retry);
}

tav::Result<Reply> Client::call(const Batch& batch) {
  auto replies = Pipeline(batch);
  if (!replies) return std::unexpected(replies.error());
  Reply& r = replies->front();
  if (r.IsError()) return tav::Fail(std::move(r.text));
  return std::move(r);
}

tav::Status Client::Ping() {
  auto reply = call(Batch().Ping());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::optional<std::string> Client::HGet(std::string_view key, std::string_view field) {
  auto reply = call(Batch().HGet(key, field));
  if (!reply) return std::nullopt;
  return reply->String();
}

tav::Status Client::HSet(std::string_view key, const Fields& fields) {
  if (fields.empty()) return std::unexpected(commandError("hset", "no fields to set"));
  auto reply = call(Batch().HSet(key, fields));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::vector<std::string> Client::Keys(std::string_view pattern) {
  auto reply = call(Batch().Keys(pattern));
  if (!reply || reply->type != Reply::Type::kArray) return {};
  return std::move(reply->elements);
}

tav::Status Client::Del(std::string_view key) {
  auto reply = call(Batch().Del(key));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

tav::Result<Reply> Client::Eval(std::string_view script, std::span<const std::string_view> keys,
                                std::span<const std::string_view> args) {
  return call(Batch().Eval(script, keys, args));
}

}  // namespace zelt::store
