// The process's right to speak. An instance that may lose its place to
// another (a standby taking over) sets a deadline on the monotonic clock;
// past it, nothing leaves the process: no answer, no datagram, no write.
// Without a deadline the fence is open, and a check is one relaxed load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tav::fence {

using Clock = std::chrono::steady_clock;

namespace detail {
inline constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();
inline std::atomic<int64_t>& Deadline() {
  static std::atomic<int64_t> deadline{kOpen};
  return deadline;
}
inline int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace detail

// Whether the process may still answer and send at now.
inline bool Open(Clock::time_point now) {
  const int64_t d = detail::Deadline().load(std::memory_order_acquire);
  return d == detail::kOpen || detail::Ticks(now) < d;
}
inline bool Open() {
  if (detail::Deadline().load(std::memory_order_relaxed) == detail::kOpen) return true;
  return Open(Clock::now());
}

// The process may speak until deadline, and not after it.
inline void Until(Clock::time_point deadline) {
  detail::Deadline().store(detail::Ticks(deadline), std::memory_order_release);
}
// Nothing leaves the process from now on.
inline void Close() { detail::Deadline().store(std::numeric_limits<int64_t>::min(), std::memory_order_release); }
// No deadline: the process speaks freely (the default).
inline void Lift() { detail::Deadline().store(detail::kOpen, std::memory_order_release); }

}  // namespace tav::fence
