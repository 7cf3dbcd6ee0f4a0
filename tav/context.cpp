/*
 * Each context keeps one cause and a map of callbacks under its own mutex. Cancelling stores the
 * cause, takes the map out and runs the callbacks. A child is one such callback on its parent, and
 * both sides hold each other weakly, so cancellation spreads downwards while neither keeps the
 * other alive.
 */
#include "tav/context.h"

#include <condition_variable>
#include <vector>

namespace tav {

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  // Context ids start at 1, so 0 marks an empty or moved-from subscription.
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unsubscribe(id_);
  id_ = 0;
  ctx_.reset();
}

CancellationPtr Cancellation::Background() {
  static CancellationPtr background = std::make_shared<Cancellation>();
  return background;
}

std::pair<CancellationPtr, Cancellation::CancelFunc> Cancellation::WithCancel(const CancellationPtr& parent) {
  auto child = std::make_shared<Cancellation>();
  if (parent) {
    std::weak_ptr<Cancellation> weak = child;
    std::weak_ptr<Cancellation> weak_parent = parent;
    // On a parent already cancelled this runs at once, and the child starts out cancelled.
    child->parent_sub_ = parent->OnCancel([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (c) c->Cancel(p && p->Cause() ? *p->Cause() : Error("context canceled"));
    });
  }
  std::weak_ptr<Cancellation> weak = child;
  CancelFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) c->Cancel(std::move(cause));
  };
  return {child, cancel};
}

void Cancellation::Cancel(Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(cause);
    callbacks.swap(callbacks_);
  }
  // Run without mu_, because the callback from WithCancel calls Cause(), which locks it again.
  for (auto& [id, fn] : callbacks) fn();
}

bool Cancellation::Cancelled() const {
  std::lock_guard lock(mu_);
  return cause_.has_value();
}

std::optional<Error> Cancellation::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

Subscription Cancellation::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cause_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Subscription(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Cancellation::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool Cancellation::WaitFor(std::chrono::milliseconds timeout) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, since a callback already running may outlive this call.
  auto w = std::make_shared<Waiter>();
  Subscription sub = OnCancel([w] {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  // Locked only after OnCancel, which may run the callback here and take the same mutex.
  std::unique_lock lock(w->mu);
  w->cv.wait_for(lock, timeout, [&] { return w->done; });
  return w->done;
}

}  // namespace tav
