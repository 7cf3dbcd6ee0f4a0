// The threads network work runs on: one io_context per thread, each run by
// its own thread. A connection stays on the context it was accepted on, so
// its state needs no strand; state shared across contexts sits behind a
// mutex or atomics, and hand-offs go through channels or post.
//
// Idioms every module copies:
//   Spawn(ex, [..]() -> asio::awaitable<void> {...}, "what");   // logs escapes
//   co_await (op(as_tuple(use_awaitable)) || timer.async_wait(as_tuple(use_awaitable)));
//   co_await WaitCancelled(ctx);                                 // cancellation
// Blocking work (store calls, key derivation) goes to Blocking(), never to a
// network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tav/context.h"

namespace tav {

namespace asio = boost::asio;

class IoPool {
 public:
  // threads == 0: one per logical processor.
  explicit IoPool(size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The contexts in turn, for spreading connections.
  asio::io_context& Next();
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }
  size_t size() const { return contexts_.size(); }
  // A pool for blocking calls.
  asio::thread_pool& Blocking() { return blocking_; }
  // Stops every context and joins the threads; pending work is dropped.
  void Stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  asio::thread_pool blocking_{2};
  std::atomic<bool> stopped_{false};
};

// Logs an exception that ended a detached task (co_spawn with `detached`
// would swallow it).
void LogTaskEnd(const std::string& what, std::exception_ptr e);

// Starts a coroutine task detached from its caller; an escaping exception
// is logged, not lost.
template <typename Executor, typename F>
void Spawn(Executor ex, F&& coroutine_factory, std::string what) {
  asio::co_spawn(ex, std::forward<F>(coroutine_factory),
                 [what = std::move(what)](std::exception_ptr e) { LogTaskEnd(what, e); });
}

// Completes when ctx is cancelled (at once if it already is).
asio::awaitable<void> WaitCancelled(CancellationPtr ctx);

}  // namespace tav
