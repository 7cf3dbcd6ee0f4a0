/*
 * Serves framed operator requests over connections taken from a listener, one coroutine per
 * connection. Bytes gather in a buffer, are decoded into frames, and each frame is answered into a
 * reply string that is written before the next frame is taken. Command lines go through the router
 * to a handler, which runs inline or on the worker pool while the connection's coroutine waits.
 * One Context follows a connection from start to end and then goes back to a small pool. Shutdown
 * and the connection tasks meet through an atomic flag, the connection map under its mutex, and a
 * wait group.
 */
#include "tav/entry/cli/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "tav/entry/cli/info.h"
#include "tav/fence.h"
#include "tav/util/addr.h"
#include "tav/pkg/log/log.h"
#include "tav/runtime.h"
#include "tav/util/env.h"
#include "tav/value.h"

namespace tav::entry::cli {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr const char* kNoPermission = "no permission to access resources";

}  // namespace

Server::Server(CancellationPtr ctx) : ctx_(std::move(ctx)) {
  // First in the tree, so first in the listing it gives.
  HandleInline("/help", "Display help information", [this](Context& c) { return c.Success(router_.String()); });
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(1));
  // Joining has no time limit, unlike the Shutdown before it: a handler still blocking on a worker
  // holds up destruction until it returns.
  workers_.join();
}

void Server::Handle(const std::string& path, std::string description, HandleFunc handler,
                    std::vector<Middleware> middleware) {
  add(path, std::move(description), std::move(handler), std::move(middleware), false);
}

void Server::HandleInline(const std::string& path, std::string description, HandleFunc handler) {
  add(path, std::move(description), std::move(handler), {}, true);
}

void Server::add(const std::string& path, std::string description, HandleFunc handler,
                 std::vector<Middleware> middleware, bool runsInline) {
  // Without a description the path serves as one: "/echo/:word" becomes "echo :word".
  if (description.empty()) {
    std::string_view p = path;
    if (p.starts_with('/')) p.remove_prefix(1);
    description = p;
    std::replace(description.begin(), description.end(), '/', ' ');
  }
  // The chain is composed when the command runs, from the server's
  // middleware at that moment, around the handler as given.
  HandleFunc chain = [this, handler = std::move(handler), middleware = std::move(middleware)](Context& c) {
    // The handler is copied because the stored chain has to serve later runs too.
    HandleFunc h = handler;
    // Wrapping from the last element back makes the first one outermost, and the command's own
    // middleware goes around the server's. With {A, B} on the server and {C, D} on the command,
    // the order of execution is C, D, A, B, handler.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
    return h(c);
  };
  router_.Handle(path, Command{path, std::move(chain), std::move(description), runsInline});
}

bool Server::authorized(const Conn& conn) const {
  const tcp::endpoint remote = conn.RemoteAddr(), local = conn.LocalAddr();
  if (authorizer_) return authorizer_(remote, local);
  const asio::ip::address a = util::addr::Unmapped(remote.address());
  return a.is_loopback() || a == util::addr::Unmapped(local.address());
}

int64_t Server::nextSequence() {
  std::lock_guard lock(sequenceLocker_);
  // Tested before the increment, since overflowing a signed integer is undefined. The first id
  // handed out is 1.
  if (sequence_ == std::numeric_limits<int64_t>::max()) sequence_ = 1;
  return ++sequence_;
}

// A recycled context still carries what its last connection left in it, so the caller must reset
// it before use, as process does.
std::unique_ptr<Context> Server::applyContext() {
  std::lock_guard lock(connsMu_);
  if (pool_.empty()) return std::make_unique<Context>();
  auto c = std::move(pool_.back());
  pool_.pop_back();
  return c;
}

void Server::releaseContext(std::unique_ptr<Context> ctx) {
  std::lock_guard lock(connsMu_);
  // At most 16 idle contexts are kept; beyond that the context is destroyed here.
  if (pool_.size() < 16) pool_.push_back(std::move(ctx));
}

asio::awaitable<Status> Server::Serve(std::shared_ptr<Listener> listener) {
  // Kept so that Shutdown can close it, which is how the accept loop below comes to its end.
  listener_ = listener;
  auto start = [this](std::shared_ptr<Conn> conn) {
    // Counted before the coroutine is spawned, so that a Shutdown waiting meanwhile cannot miss
    // it. The completion handler gives the count back whether process returned or threw.
    waitGroup_.Add();
    // Taken first, because conn is moved from in the next statement.
    auto ex = conn->get_executor();
    asio::co_spawn(ex, process(std::move(conn)), [this](std::exception_ptr e) {
      LogTaskEnd("command connection", e);
      waitGroup_.Finish();
    });
  };
  // Connections start on their own thread as the gateway hands them over.
  listener->SetHandoff(start);
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return std::unexpected(conn.error());
    auto ex = (*conn)->get_executor();
    asio::post(ex, [start, c = std::move(*conn)]() mutable { start(std::move(c)); });
  }
}

Status Server::Shutdown(std::chrono::milliseconds wait) {
  // Later calls return success at once, without waiting for the first one to finish.
  if (shutDown_.exchange(true)) return {};
  if (listener_) listener_->Close();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    // The handles are copied out so that the lock is not held while connections are closed;
    // process needs the same lock to remove itself.
    std::lock_guard lock(connsMu_);
    for (auto& [id, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) ShutDownOnItsThread(std::move(c));
  // A connection's task ends once the command it runs has returned.
  if (!waitGroup_.Wait(wait)) {
    return Fail("command shutdown: connections still open after " + std::to_string(wait.count()) + "ms");
  }
  return {};
}

asio::awaitable<void> Server::process(std::shared_ptr<Conn> conn) {
  std::unique_ptr<Context> ctx = applyContext();
  ctx->reset(nextSequence(), util::addr::EndpointText(conn->RemoteAddr()));
  {
    std::lock_guard lock(connsMu_);
    // Shutdown raises the flag before it takes this lock. So either the connection is in the map
    // when Shutdown copies it, or the flag is seen here and the loop below never starts.
    if (!shutDown_.load()) conns_[ctx->Id] = conn;
  }
  // Decided once and kept for the life of the connection.
  const bool allowed = !shutDown_.load() && authorized(*conn);
  std::string in;     // bytes read and not yet taken as frames
  std::string reply;  // the frames of one answer
  char chunk[4096];
  while (!shutDown_.load()) {
    // Decoding comes before reading, so requests that arrived together are answered from the
    // buffer without waiting for more bytes.
    Decoded d = DecodeFrame(in);
    if (d.status == Decoded::kBad) break;  // no resynchronising on a stream
    if (d.status == Decoded::kNeedMore) {
      // Between requests the idle deadline, inside one the head deadline
      // from its first byte.
      if (in.empty()) conn->SetDeadline(timeouts_.idle);
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) break;
      // Must precede the append, as an empty buffer marks the first bytes of a request. Later
      // reads leave the deadline alone, so a client sending byte by byte gains no extra time.
      if (in.empty()) conn->SetDeadline(timeouts_.head);
      in.append(chunk, n);
      continue;
    }
    in.erase(0, d.used);
    reply.clear();
    // A command may take its time: that is work, not idleness.
    conn->ClearDeadline();
    const bool faulted = !co_await answer(*ctx, d.frame, allowed, reply, *conn);
    // An instance that may have been replaced answers nothing.
    if (!fence::Open()) break;
    // Frames of an unknown type leave the reply empty, and nothing is written for them.
    if (!reply.empty()) {
      conn->SetDeadline(timeouts_.write);
      auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(reply), as_tuple(use_awaitable));
      if (ec) break;
    }
    if (faulted || ctx->closeAfterReply_) break;
    // Bytes of a next request are already here, so its head deadline starts now; the read branch
    // would not set it for a buffer that isn't empty.
    if (!in.empty()) conn->SetDeadline(timeouts_.head);
  }
  conn->Close();
  {
    std::lock_guard lock(connsMu_);
    // Does nothing if the connection was never entered because shutdown had begun.
    conns_.erase(ctx->Id);
  }
  releaseContext(std::move(ctx));
}

asio::awaitable<bool> Server::answer(Context& ctx, Frame& frame, bool allowed, std::string& reply,
                                     const Conn& conn) {
  ctx.seq_ = frame.Seq;
  ctx.type_ = frame.Type;
  // Lent for this one request: the context's answers go into the string process owns, and the
  // pointer is cleared again below.
  ctx.reply_ = &reply;
  bool ok = true;
  switch (frame.Type) {
    case FrameCompletion: {
      std::vector<std::string> candidates;
      if (allowed) candidates = router_.Completer(SplitWords(frame.Data));
      (void)ctx.Success(candidates);
      break;
    }
    case FrameInfo:
      info(ctx, conn);
      break;
    case FrameCommand:
      ok = co_await execute(ctx, frame, allowed);
      break;
    default:
      break;  // unknown frames are ignored
  }
  ctx.reply_ = nullptr;
  co_return ok;
}

void Server::info(Context& ctx, const Conn& conn) {
  Info info;
  info.ID = ctx.Id;
  info.OS = "linux";
  info.Name = util::env::Get("QEN_NAME", "");
  info.Version = util::env::Get("QEN_VERSION", "");
  info.ServerTime = ZonedNow();
  info.RemoteAddr = util::addr::EndpointText(conn.RemoteAddr());
  (void)ctx.Success(info);
}

asio::awaitable<bool> Server::execute(Context& ctx, const Frame& frame, bool allowed) {
  ctx.line_ = frame.Data;
  // The context serves all commands of its connection, so what the previous one left is cleared
  // first. Values set by handlers are not touched here and last from one command to the next.
  ctx.answeredError_ = false;
  ctx.params_.clear();
  ctx.args_.clear();
  if (!allowed) {
    (void)ctx.Error(kCodeNotFound, kNoPermission);
    // An answered error counts as handled: returning true keeps the connection open, here and in
    // the cases below.
    co_return true;
  }
  const std::vector<std::string> words = SplitWords(frame.Data);
  auto found = router_.Lookup(words);
  if (!found) {
    // The router's errors are told apart by their text, so this string must stay equal to the one
    // Lookup gives.
    if (found.error().text() == "not found") {
      (void)ctx.Error(kCodeNotFound, "Command " + frame.Data + " not found");
    } else {
      (void)ctx.Error(kCodeUsage, found.error().text());
    }
    co_return true;
  }
  const Router& node = *found->node;
  // Guards the indexing below. Surplus words are accepted: for "/echo/:word" the line "echo a b"
  // sets word to "a" and the arguments to {"a", "b"}, while "echo" alone gets the usage.
  if (found->rest.size() < node.params().size()) {
    (void)ctx.Error(kCodeUsage, node.Usage());
    co_return true;
  }
  for (size_t i = 0; i < node.params().size(); ++i) ctx.params_[node.params()[i]] = found->rest[i];
  ctx.args_.assign(found->rest.begin(), found->rest.end());

  co_return co_await run(ctx, *node.command(), frame.Timeout);
}

void Server::SetMetrics(metrics::Registry& registry) {
  // Only the family's address is kept, so it must outlive the commands that count into it.
  commandsRun_ = &registry.AddCounterFamily("tav_commands_total", "Commands run, by command and outcome.",
                                            {.names = {"command", "outcome"}, .limit = 1024});
}

asio::awaitable<bool> Server::run(Context& ctx, const Command& command, int64_t timeout) {
  // The client's timeout informs the handler; nothing interrupts it.
  std::optional<asio::steady_timer> deadline;
  Cancellation::CancelFunc cancel;
  ctx.cancellation_ = ctx_;
  if (timeout > 0) {
    // A child of the server's cancellation, so that this command's deadline does not cancel
    // others.
    auto [child, cancelChild] = Cancellation::WithCancel(ctx_);
    ctx.cancellation_ = child;
    cancel = cancelChild;
    deadline.emplace(workers_.get_executor(), std::chrono::nanoseconds(timeout));
    // Cancelling the timer also calls this handler, with an error code set, and then it does
    // nothing. It holds its own copy of cancel because it may run after this coroutine has ended.
    deadline->async_wait([cancel](boost::system::error_code ec) {
      if (!ec) cancel(tav::Error("context deadline exceeded"));
    });
  }
  // No exception leaves this function: a throw is logged and becomes false, which makes process
  // end the connection.
  auto call = [&]() -> bool {
    try {
      (void)command.Handle(ctx);  // handlers answer by themselves
      return true;
    } catch (const std::exception& e) {
      log::Warnf("command %s failed: %s", ctx.line_, e.what());
    } catch (...) {
      log::Warnf("command %s failed", ctx.line_);
    }
    return false;
  };
  bool ok = true;
  // The worker's coroutine uses call and this frame by reference; both stay alive because the
  // frame is suspended until the worker is done.
  if (command.Inline) {
    ok = call();
  } else {
    // Handlers may block: they run on the workers, never on a network
    // thread.
    ok = co_await asio::co_spawn(
        workers_, [&]() -> asio::awaitable<bool> { co_return call(); }, use_awaitable);
  }
  if (deadline) {
    deadline->cancel();
    cancel(tav::Error("context canceled"));
  }
  // The context outlives the command, so it must not hold on to this command's cancellation.
  ctx.cancellation_ = Cancellation::Background();
  // Lines refused, not found or short of parameters never get this far and are not counted. A
  // handler that answers an error and then throws counts as "failed".
  if (commandsRun_ != nullptr) {
    // Commands come one at a time from operators: the family's lock is cheap here.
    const std::string_view outcome = !ok ? "failed" : ctx.answeredError_ ? "error" : "ok";
    // With may give no counter, and then the run goes uncounted.
    if (metrics::Counter* c = commandsRun_->With({command.Path, outcome})) c->Inc();
  }
  co_return ok;
}

}  // namespace tav::entry::cli
