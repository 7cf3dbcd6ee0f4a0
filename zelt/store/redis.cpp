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

std::string LowerCommand(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  return o;
}

void Client::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

Client::Client(Options options) : options_(std::move(options)) { IgnoreSigpipe(); }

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
  return tav::Error("redis " + options_.address + ": " + LowerCommand(command) + ": " + clean(text));
}

void Client::dropLocked() {
  if (ctx_ != nullptr) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
}

tav::Status Client::connectLocked() {
  const std::string& net = options_.network;
  const std::string kind = net.empty() ? "tcp" : net;
  auto dialError = [&](std::string_view text) {
    return tav::Fail("dial " + kind + " " + options_.address + ": " + clean(text));
  };
  if (options_.address.empty()) return dialError("no address");

  const timeval connectTv = ToTimeval(options_.connectTimeout);
  redisContext* c = nullptr;
  if (net == "unix") {
    c = redisConnectUnixWithTimeout(options_.address.c_str(), connectTv);
  } else if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    auto hp = tav::util::addr::SplitHostPort(options_.address);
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
  // Notices a server that vanished without closing while we sit idle. Unix
  // sockets have no keep-alive (and hiredis would mark the context failed).
  if (net != "unix") redisEnableKeepAlive(c);
  ctx_ = c;

  auto setup = [&](std::span<const std::string_view> args) -> tav::Status {
    bool retry = false;
    auto reply = sendLocked(args, retry);
    if (!reply) {
      dropLocked();
      return std::unexpected(reply.error());
    }
    return {};
  };
  if (!options_.password.empty()) {
    const std::array<std::string_view, 2> auth{"AUTH", options_.password};
    if (auto st = setup(auth); !st) return st;
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    const std::array<std::string_view, 2> select{"SELECT", db};
    if (auto st = setup(select); !st) return st;
  }
  return {};
}

tav::Result<Client::Reply> Client::sendLocked(std::span<const std::string_view> args, bool& retry) {
  retry = false;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  errno = 0;
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data())));
  const int savedErrno = errno;
  if (reply == nullptr) {
    // The connection is in an unknown state: a late reply could pair with
    // the next command, so it is never used again.
    const bool timedOut = ctx_->err == REDIS_ERR_IO && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK);
    std::string text = timedOut ? "i/o timeout" : LowerFirst(ctx_->errstr);
    // A time-out means a slow or stuck server, not a restarted one: sending
    // again would only double the wait.
    retry = !timedOut;
    dropLocked();
    return std::unexpected(commandError(args[0], text));
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    return std::unexpected(commandError(args[0], std::string_view(reply->str, reply->len)));
  }
  return reply;
}

tav::Result<Client::Reply> Client::call(std::span<const std::string_view> args) {
  std::lock_guard lock(mu_);
  bool fresh = false;
  if (ctx_ == nullptr) {
    if (auto st = connectLocked(); !st) return std::unexpected(st.error());
    fresh = true;
  }
  bool retry = false;
  auto reply = sendLocked(args, retry);
  // Only a connection that had been idle may have died unnoticed; a fresh
  // one that fails at once would fail again.
  if (reply || !retry || fresh) return reply;
  if (auto st = connectLocked(); !st) return std::unexpected(st.error());
  return sendLocked(args, retry);
}

tav::Status Client::Ping() {
  const std::array<std::string_view, 1> args{"PING"};
  auto reply = call(args);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::optional<std::string> Client::HGet(std::string_view key, std::string_view field) {
  const std::array<std::string_view, 3> args{"HGET", key, field};
  auto reply = call(args);
  if (!reply || (*reply)->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string((*reply)->str, (*reply)->len);
}

tav::Status Client::HSet(std::string_view key, const Fields& fields) {
  if (fields.empty()) return std::unexpected(commandError("HSET", "no fields to set"));
  std::vector<std::string_view> args;
  args.reserve(2 + 2 * fields.size());
  args.push_back("HSET");
  args.push_back(key);
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  auto reply = call(args);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::vector<std::string> Client::Keys(std::string_view pattern) {
  const std::array<std::string_view, 2> args{"KEYS", pattern};
  auto reply = call(args);
  std::vector<std::string> keys;
  if (!reply || (*reply)->type != REDIS_REPLY_ARRAY) return keys;
  keys.reserve((*reply)->elements);
  for (size_t i = 0; i < (*reply)->elements; ++i) {
    const redisReply* e = (*reply)->element[i];
    if (e->type == REDIS_REPLY_STRING) keys.emplace_back(e->str, e->len);
  }
  return keys;
}

tav::Status Client::Del(std::string_view key) {
  const std::array<std::string_view, 2> args{"DEL", key};
  auto reply = call(args);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace zelt::store
