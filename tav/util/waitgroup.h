// Counts running tasks so that a stop can wait for them to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tav::util {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Finish() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Waits until the count is zero; never call it on a thread a task needs.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::hours(24)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tav::util
