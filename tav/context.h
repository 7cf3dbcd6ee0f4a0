// Cancellation contexts. Every long-lived task and every request runs under
// one; cancelling a context cancels its children, with the cause carried
// along. Shutdown works by cancelling the application context.
//
// Idioms:
//   auto [ctx, cancel] = Cancellation::WithCancel(parent);   // child
//   auto sub = ctx->OnCancel([&] { channel.cancel(); });     // stop a consumer
//   co_await tav::WaitCancelled(ctx) (runtime.h)              // in a coroutine
// A callback runs on the cancelling thread: it must only hand work over (post,
// cancel a channel or timer, notify), never block.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tav/error.h"

namespace tav {

class Cancellation;
using CancellationPtr = std::shared_ptr<Cancellation>;

// Unregisters its callback when destroyed or reset. A callback that is
// already running is not waited for.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<Cancellation> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Subscription(Subscription&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Cancellation> ctx_;
  uint64_t id_ = 0;
};

class Cancellation : public std::enable_shared_from_this<Cancellation> {
 public:
  using CancelFunc = std::function<void(Error cause)>;

  // A context that is never cancelled.
  static CancellationPtr Background();
  // A child of parent that is cancelled with parent, or by the returned
  // function with a cause of its own.
  static std::pair<CancellationPtr, CancelFunc> WithCancel(const CancellationPtr& parent);

  // Cancels this context and its children; only the first cause is kept.
  void Cancel(Error cause = Error("context canceled"));
  bool Cancelled() const;
  // The cause of cancellation, absent while the context is live.
  std::optional<Error> Cause() const;

  // Calls fn once when the context is cancelled: at once, on this thread,
  // when it already is.
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn);

  // Blocks a plain thread until the context is cancelled or timeout passes;
  // returns Cancelled(). Never call it on a network thread.
  bool WaitFor(std::chrono::milliseconds timeout);

  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

 private:
  friend class Subscription;
  void Unsubscribe(uint64_t id);

  mutable std::mutex mu_;
  std::optional<Error> cause_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  Subscription parent_sub_;
};

}  // namespace tav
