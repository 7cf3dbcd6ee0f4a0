// A bounded queue between plain threads: producers wait while it is full,
// consumers while it is empty, and both give up when their context is
// cancelled. The UDP paths run on plain threads, where this is simpler and
// cheaper than a channel bound to an io_context.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "tav/context.h"

namespace tav::util {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Queues item, waiting for room; false (item dropped) when ctx is
  // cancelled first.
  bool Push(T item, const CancellationPtr& ctx) {
    Subscription sub = Wake(ctx);
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || ctx->Cancelled(); });
    if (ctx->Cancelled()) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Queues item if there is room now; false, with item left as it was,
  // when the queue is full.
  bool TryPush(T& item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // The next item, waiting for one; nothing when ctx is cancelled first
  // (items still queued stay there).
  std::optional<T> Pop(const CancellationPtr& ctx) {
    Subscription sub = Wake(ctx);
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || ctx->Cancelled(); });
    if (ctx->Cancelled()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  Subscription Wake(const CancellationPtr& ctx) {
    return ctx->OnCancel([this] {
      std::lock_guard lock(mu_);
      notFull_.notify_all();
      notEmpty_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
};

}  // namespace tav::util
