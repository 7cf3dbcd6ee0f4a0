// The warm standby: instances configured alike share one lease in the
// store, and only its holder serves. The holder renews it every second and
// may speak only until its last renewal sent plus the lease's time to live,
// less a margin for clocks and delays; after that, or once another holder
// has the lease, it stops speaking and ends the process with
// kFencedExitStatus, so that its supervisor starts it again as a standby.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tav/context.h"
#include "tav/error.h"
#include "zelt/config/config.h"
#include "zelt/store/lease.h"
#include "zelt/store/redis.h"

namespace zelt {

// The exit status of an instance that lost its lease.
inline constexpr int kFencedExitStatus = 3;
// The lease's key in the store; its epoch is kept under "<key>:epoch".
inline constexpr std::string_view kLeaseKey = "zelt:lease";

struct LeaseKeeperOptions {
  using Clock = std::chrono::steady_clock;
  std::string key{kLeaseKey};
  std::chrono::milliseconds ttl{5000};
  std::chrono::milliseconds renewEvery{1000};
  std::chrono::milliseconds acquireEvery{250};
  // Taken off the time to live: the holder falls silent this long before
  // a standby may take the lease.
  std::chrono::milliseconds margin{1000};
  // The monotonic clock the deadline is computed on (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Called once when the lease is lost, with the reason. The default runs
  // the onStandby command and ends the process with kFencedExitStatus.
  std::function<void(const std::string& reason)> onFenced;
};

// Holds the lease for one instance: takes it, renews it, sets the
// process's fence (tav/fence.h) from each renewal, and gives it up.
class LeaseKeeper {
 public:
  using Clock = LeaseKeeperOptions::Clock;

  LeaseKeeper(store::Client& client, config::Ha cfg, LeaseKeeperOptions options = {});
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Tries to take the lease every acquireEvery until it is taken (the
  // epoch of this holding) or ctx is cancelled (an error). Sets the fence
  // and runs the onActive command.
  tav::Result<int64_t> Acquire(tav::CancellationPtr ctx);
  // Renews the lease every renewEvery on a thread of its own.
  void StartRenewing();
  // One renewal: extends the fence on success; calls the fenced handler
  // when the lease is another's, or when the fence's deadline has passed.
  // False once fenced.
  bool RenewOnce();
  // Stops renewing and gives the lease up for a standby to take at once;
  // runs the onStandby command.
  void Release();

  // What this instance's writes are guarded by.
  store::Guard WriteGuard() const { return {options_.key, lease_.Holder()}; }
  int64_t Epoch() const { return epoch_; }
  // Reports the lease lost (a write was refused as fenced, say).
  void Fenced(const std::string& reason);

 private:
  void renewLoop();

  store::Lease lease_;
  const config::Ha cfg_;
  LeaseKeeperOptions options_;
  int64_t epoch_ = 0;
  Clock::time_point deadline_{};  // of the fence; renewal thread only
  bool failing_ = false;          // renewals fail: logged once
  std::once_flag fenced_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread renewer_;
};

// Runs argv (no shell), waiting at most timeout for it to end; a failure
// is logged, not returned: moving an address is best effort.
void RunHook(const std::vector<std::string>& argv, const char* what,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A value naming this instance uniquely: host, process and a random part.
std::string InstanceName();

}  // namespace zelt
