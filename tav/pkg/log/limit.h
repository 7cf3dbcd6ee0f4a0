// Rate limiting of log lines that outside traffic can cause at will (one
// per bad datagram, say): a flood must not turn into a flood of lines, nor
// slow the loop that writes them.
#pragma once

#include <chrono>
#include <cstdint>

namespace tav::log {

// Lets through at most `burst` lines per period and counts the rest.
class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LineLimit(int burst, std::chrono::milliseconds period) : burst_(burst), period_(period) {}

  // Whether a line may be written at now; counts it as suppressed if not.
  bool Allow(Clock::time_point now) {
    roll(now);
    if (used_ < burst_) {
      ++used_;
      return true;
    }
    ++suppressed_;
    return false;
  }

  // Whether suppressed lines wait to be reported.
  bool Holding() const { return suppressed_ + ended_ > 0; }

  // Once a period with suppressed lines has ended: their count, which the
  // caller reports in a line of its own; 0 otherwise.
  uint64_t TakeSuppressed(Clock::time_point now) {
    roll(now);
    uint64_t n = ended_;
    ended_ = 0;
    return n;
  }

 private:
  void roll(Clock::time_point now) {
    if (now - start_ < period_) return;
    start_ = now;
    used_ = 0;
    ended_ += suppressed_;
    suppressed_ = 0;
  }

  const int burst_;
  const std::chrono::milliseconds period_;
  Clock::time_point start_{};
  int used_ = 0;
  uint64_t suppressed_ = 0;  // in the current period
  uint64_t ended_ = 0;       // in periods that have ended, not yet reported
};

}  // namespace tav::log
