#include "zelt/store/writer.h"

#include <algorithm>
#include <utility>

namespace zelt::store {

Writer::Writer(Client& client, WriterOptions options)
    : client_(client),
      options_(options),
      log_(options.logger != nullptr ? *options.logger : tav::log::Default()),
      thread_([this] { run(); }) {}

Writer::~Writer() { Stop(); }

void Writer::Enqueue(std::string key, Fields fields) {
  if (fields.empty()) return;  // nothing to write; HSET would refuse it
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++seq_;
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      it->second.fields = std::move(fields);
      return;  // the thread already knows about this key
    }
    order_.push_back(key);
    auto pos = std::prev(order_.end());
    pending_.emplace(std::move(key), Entry{std::move(fields), seq_, pos});
    firstSeqs_.insert(seq_);
  }
  work_.notify_one();
}

bool Writer::Cancel(const std::string& key) {
  std::unique_lock lock(mu_);
  bool dropped = false;
  if (auto it = pending_.find(key); it != pending_.end()) {
    firstSeqs_.erase(it->second.firstSeq);
    order_.erase(it->second.position);
    pending_.erase(it);
    dropped = true;
  }
  if (inFlight_ && inFlight_->key == key) {
    inFlight_->cancelled = true;
    dropped = true;
    const uint64_t generation = inFlightGeneration_;
    ++cancelWaiters_;
    progress_.wait(lock, [&] { return inFlightGeneration_ != generation; });
    --cancelWaiters_;
  }
  return dropped;
}

tav::Status Writer::Delete(const std::string& key) {
  Cancel(key);
  return client_.Del(key);
}

bool Writer::flushedLocked(uint64_t target) const {
  return firstSeqs_.empty() || *firstSeqs_.begin() > target;
}

bool Writer::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const uint64_t target = seq_;
  if (flushedLocked(target) || stopping_) return flushedLocked(target);
  kick_ = true;
  work_.notify_one();
  auto at = flushTargets_.insert(target);
  const bool done = progress_.wait_for(lock, timeout, [&] { return flushedLocked(target); });
  flushTargets_.erase(at);
  return done;
}

std::vector<std::string> Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return std::vector<std::string>(order_.begin(), order_.end());
}

Writer::Stats Writer::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.pending = pending_.size() + (inFlight_ ? 1 : 0);
  s.outage = failing_;
  return s;
}

void Writer::requeueLocked(InFlight failed) {
  auto it = pending_.find(failed.key);
  if (it != pending_.end()) {
    // A newer change arrived meanwhile: its fields win, but Flush must still
    // wait for the older change it now carries.
    firstSeqs_.erase(it->second.firstSeq);
    it->second.firstSeq = failed.firstSeq;
    order_.splice(order_.end(), order_, it->second.position);
    return;
  }
  order_.push_back(failed.key);
  auto pos = std::prev(order_.end());
  pending_.emplace(std::move(failed.key), Entry{std::move(failed.fields), failed.firstSeq, pos});
}

void Writer::run() {
  std::chrono::milliseconds backoff = options_.minBackoff;
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    if (stopping_) break;

    auto node = pending_.extract(order_.front());
    order_.pop_front();
    inFlight_ = InFlight{std::move(node.key()), std::move(node.mapped().fields), node.mapped().firstSeq, false};
    const std::string& key = inFlight_->key;
    const Fields& fields = inFlight_->fields;

    lock.unlock();
    // Only this thread changes inFlight_'s key and fields, so they are read
    // without the lock while others may set its cancelled flag.
    tav::Status status = client_.HSet(key, fields);
    lock.lock();

    bool resumed = false;
    bool firstFailure = false;
    std::string failedKey;
    if (status) {
      ++stats_.written;
      firstSeqs_.erase(inFlight_->firstSeq);
      resumed = std::exchange(failing_, false);
      backoff = options_.minBackoff;
    } else {
      ++stats_.failures;
      firstFailure = !std::exchange(failing_, true);
      if (firstFailure) failedKey = inFlight_->key;
      if (inFlight_->cancelled) {
        firstSeqs_.erase(inFlight_->firstSeq);
      } else {
        requeueLocked(std::move(*inFlight_));
      }
    }
    inFlight_.reset();
    ++inFlightGeneration_;
    // Waking a Flush after every write of a burst costs more than the
    // writes: wake waiters only when one of them can return.
    if (cancelWaiters_ > 0 || (!flushTargets_.empty() && flushedLocked(*flushTargets_.begin()))) {
      progress_.notify_all();
    }

    if (resumed || firstFailure) {
      lock.unlock();
      if (resumed) log_.Warnf("store writes resumed");
      if (firstFailure) log_.Warnf("store write %s error: %s", failedKey, status.error().text());
      lock.lock();
    }
    if (!status) {
      work_.wait_for(lock, backoff, [&] { return stopping_ || kick_; });
      kick_ = false;
      backoff = std::min(backoff * 2, options_.maxBackoff);
    }
  }
}

}  // namespace zelt::store
