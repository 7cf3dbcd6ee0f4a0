/*
 * Runs one event loop per thread, shuts the loops down once, and lets coroutines log their end or
 * await a cancellation. The pool's constructor builds every context before it starts a thread, so
 * contexts_ does not change while loops run.
 */
#include "tav/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "tav/pkg/log/log.h"

namespace tav {

IoPool::IoPool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without the guard, run() would return as soon as its context had no work.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
}

IoPool::~IoPool() { Stop(); }

asio::io_context& IoPool::Next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

void IoPool::Stop() {
  // Only the first call gets past here, so the destructor may follow an explicit Stop.
  if (stopped_.exchange(true)) return;
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

void LogTaskEnd(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Warnf("%s ended: %s", what, ex.what());
  } catch (...) {
    log::Warnf("%s ended by an unknown exception", what);
  }
}

asio::awaitable<void> WaitCancelled(CancellationPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The callback may run on any thread: it only posts the wake-up to the
  // timer's own executor, and holds the timer weakly.
  std::weak_ptr<asio::steady_timer> weak = timer;
  Subscription sub = ctx->OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // Checked after subscribing: a cancel between an earlier check and the subscription could go
  // unseen.
  if (ctx->Cancelled()) co_return;
  // as_tuple hands back the timer's cancel error as a result instead of throwing it.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tav
