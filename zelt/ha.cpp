/*
 * Takes, renews and gives up a store lease for one instance and ties the process's fence to it.
 * Acquire polls until the lease is taken and sets the fence's deadline; StartRenewing, called
 * after it, starts a thread that moves the deadline with each successful renewal. A lease found in
 * other hands, or a renewal failing at or past the deadline, goes through Fenced, which closes the
 * fence and calls the handler. Release and the destructor end the thread through stopping_, which
 * mu_ guards.
 */
#include "zelt/ha.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tav/fence.h"
#include "tav/pkg/log/log.h"
#include "tav/util/random.h"

extern char** environ;

namespace zelt {

using tav::log::Infof;
using tav::log::Warnf;

std::string InstanceName() {
  char host[256] = {};
  // The size less one leaves the last zero byte in place, so a truncated name is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + tav::util::random::String(12);
}

// Polls the child about every 10 ms; at the timeout it is killed and reaped, so that no zombie
// stays behind. An empty argv means no hook.
void RunHook(const std::vector<std::string>& argv, const char* what, std::chrono::milliseconds timeout) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0) {
    Warnf("ha %s command %s error: %s", what, argv[0], std::strerror(err));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      Warnf("ha %s command %s error: %s", what, argv[0], std::strerror(errno));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      Warnf("ha %s command %s error: no end within %d ms", what, argv[0], static_cast<int>(timeout.count()));
      return;
    }
    ::usleep(10'000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Warnf("ha %s command %s error: exit status %d", what, argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

// lease_ is declared before options_, so it reads the key and ttl before options is moved from.
LeaseKeeper::LeaseKeeper(store::Client& client, config::Ha cfg, LeaseKeeperOptions options)
    : lease_(client, options.key, InstanceName(), options.ttl),
      cfg_(std::move(cfg)),
      options_(std::move(options)) {
  if (!options_.onFenced) {
    options_.onFenced = [this](const std::string& reason) {
      Warnf("ha fenced: %s; exiting with status %d", reason, kFencedExitStatus);
      RunHook(cfg_.OnStandby, "onStandby");
      std::fflush(nullptr);
      // Crash-only: nothing else may leave the process, so nothing else runs.
      std::_Exit(kFencedExitStatus);
    };
  }
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

tav::Result<int64_t> LeaseKeeper::Acquire(tav::CancellationPtr ctx) {
  bool waiting = false;
  for (;;) {
    // Taken before the request, so a slow reply shortens the holding instead of stretching it:
    // sent at 0 ms with the default ttl and margin, the deadline is 4000 ms.
    const Clock::time_point sent = options_.now();
    auto r = lease_.TryAcquire();
    if (r && *r) {
      epoch_ = **r;
      deadline_ = sent + options_.ttl - options_.margin;
      tav::fence::Until(deadline_);
      Infof("ha active: lease epoch %d held by %s", epoch_, lease_.Holder());
      RunHook(cfg_.OnActive, "onActive");
      return epoch_;
    }
    if (!r && !failing_) Warnf("ha lease acquire error: %s", r.error().text());
    failing_ = !r;
    if (r && !waiting) {
      Infof("ha standby: another instance holds the lease");
      // An address this machine kept from an earlier turn (the process
      // was killed, or its start failed) goes before anyone else's turn.
      RunHook(cfg_.OnStandby, "onStandby");
    }
    // Set by the first answer from the store, not by an error, so the standby hook runs at most
    // once per call.
    waiting = waiting || r.has_value();
    if (ctx->WaitFor(options_.acquireEvery)) return tav::Fail("ha standby stopped");
  }
}

void LeaseKeeper::StartRenewing() {
  renewer_ = std::thread([this] { renewLoop(); });
}

bool LeaseKeeper::RenewOnce() {
  const Clock::time_point sent = options_.now();
  auto r = lease_.Renew();
  if (r && *r) {
    if (std::exchange(failing_, false)) Infof("ha lease renewed again");
    deadline_ = sent + options_.ttl - options_.margin;
    tav::fence::Until(deadline_);
    return true;
  }
  if (r) {
    Fenced("the lease is held by another instance");
    return false;
  }
  if (!std::exchange(failing_, true)) Warnf("ha lease renew error: %s", r.error().text());
  // A failed renewal is tolerated until the deadline of the last successful one; the loop simply
  // tries again.
  if (options_.now() >= deadline_) {
    Fenced("the lease was not renewed in time: " + r.error().text());
    return false;
  }
  return true;
}

void LeaseKeeper::renewLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (wake_.wait_for(lock, options_.renewEvery, [&] { return stopping_; })) break;
    // Unlocked during the store call, so Release can set stopping_ meanwhile; its join still waits
    // for that call.
    lock.unlock();
    const bool held = RenewOnce();
    lock.lock();
    if (!held) break;
  }
}

void LeaseKeeper::Fenced(const std::string& reason) {
  std::call_once(fenced_, [&] {
    tav::fence::Close();
    options_.onFenced(reason);
  });
}

void LeaseKeeper::Release() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before the lease is given up, so no renewal can find it gone and fence this instance.
  if (renewer_.joinable()) renewer_.join();
  if (auto st = lease_.Release(); !st) Warnf("ha lease release error: %s", st.error().text());
  Infof("ha lease epoch %d released", epoch_);
  RunHook(cfg_.OnStandby, "onStandby");
}

}  // namespace zelt
