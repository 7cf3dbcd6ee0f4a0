/*
 * Collects hash writes under mu_ and sends them in batches from one thread, keeping the newest
 * fields for each key. Enqueue fills pending_ and order_, which hold the same keys; run moves the
 * front of order_ into inFlight_, sends it with the mutex released, then settles each write as
 * done, dropped or requeued. A write's number stays in firstSeqs_ until the write is made,
 * cancelled or merged into an older one, and Flush waits on the smallest. Cancel and Flush sleep
 * on progress_, the writer thread on work_.
 */
#include "zelt/store/writer.h"

#include <algorithm>
#include <utility>

namespace zelt::store {

// thread_ is the last member declared, so run starts only once everything it uses has been
// constructed.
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
    // The new fields replace the old ones whole, while the entry keeps its number and place: after
    // changes A=1, B=2, A=3, A still goes out first and counts as 1.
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
  // A key can be waiting and in flight at once, so a hit in pending_ does not end the search.
  auto flying = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& w) { return w.key == key; });
  if (flying != inFlight_.end()) {
    flying->cancelled = true;
    dropped = true;
    const uint64_t generation = inFlightGeneration_;
    ++cancelWaiters_;
    // Waits for the generation to move, not for the key to vanish: by the time this thread wakes,
    // a later batch may carry the same key.
    progress_.wait(lock, [&] { return inFlightGeneration_ != generation; });
    --cancelWaiters_;
  }
  return dropped;
}

tav::Status Writer::Delete(const std::string& key) {
  Cancel(key);
  if (!options_.guard) return client_.Del(key);
  Batch batch;
  batch.Del(*options_.guard, key);
  auto replies = client_.Pipeline(batch);
  if (!replies) return std::unexpected(replies.error());
  const Reply& r = replies->front();
  if (r.IsFenced() && options_.onFenced) options_.onFenced();
  if (r.IsError()) return tav::Fail(r.text);
  return {};
}

// The set is sorted, so its first number is the oldest unwritten change: with {3, 7} and target 5
// this is false until 3 is gone.
bool Writer::flushedLocked(uint64_t target) const {
  return firstSeqs_.empty() || *firstSeqs_.begin() > target;
}

bool Writer::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const uint64_t target = seq_;
  if (flushedLocked(target) || stopping_) return flushedLocked(target);
  // Cuts a back-off short; with none in progress, it stays set and ends the next one early.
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
  s.pending = pending_.size() + inFlight_.size();
  s.outage = failing_;
  return s;
}

void Writer::requeueLocked(InFlight failed) {
  auto it = pending_.find(failed.key);
  if (it != pending_.end()) {
    // A newer change arrived meanwhile: its fields win, but Flush must still
    // wait for the older change it now carries.
    firstSeqs_.erase(it->second.firstSeq);
    // If write 4 failed and change 9 is waiting, the entry takes over 4, which settleLocked has
    // left in firstSeqs_.
    it->second.firstSeq = failed.firstSeq;
    order_.splice(order_.end(), order_, it->second.position);
    return;
  }
  order_.push_back(failed.key);
  auto pos = std::prev(order_.end());
  pending_.emplace(std::move(failed.key), Entry{std::move(failed.fields), failed.firstSeq, pos});
}

void Writer::takeBatchLocked() {
  // Takes at least one key even when batchKeys is 0, or run would spin on empty batches.
  while (!order_.empty() && inFlight_.size() < std::max<size_t>(options_.batchKeys, 1)) {
    auto node = pending_.extract(order_.front());
    order_.pop_front();
    inFlight_.push_back(InFlight{std::move(node.key()), std::move(node.mapped().fields), node.mapped().firstSeq, false});
  }
}

std::optional<std::pair<std::string, std::string>> Writer::settleLocked(
    const tav::Result<std::vector<Reply>>& replies) {
  std::optional<std::pair<std::string, std::string>> failure;
  // Replies match writes by index, so run must add one command per write, in inFlight_ order.
  for (size_t i = 0; i < inFlight_.size(); ++i) {
    InFlight& write = inFlight_[i];
    const std::string* error = nullptr;
    if (!replies) {
      error = &replies.error().text();
    } else if ((*replies)[i].IsError()) {
      error = &(*replies)[i].text;
    }
    if (error == nullptr) {
      ++stats_.written;
      firstSeqs_.erase(write.firstSeq);
      continue;
    }
    ++stats_.failures;
    // Copies the key before requeueLocked can move it away.
    if (!failure) failure.emplace(write.key, *error);
    if (write.cancelled) {
      firstSeqs_.erase(write.firstSeq);
    } else {
      requeueLocked(std::move(write));
    }
  }
  inFlight_.clear();
  ++inFlightGeneration_;
  return failure;
}

void Writer::run() {
  std::chrono::milliseconds backoff = options_.minBackoff;
  Batch batch;
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !order_.empty(); });
    if (stopping_) break;

    takeBatchLocked();
    lock.unlock();
    // Only this thread changes inFlight_'s writes, so their keys and fields
    // are read without the lock while others may set a cancelled flag.
    batch.Clear();
    for (const InFlight& write : inFlight_) {
      if (options_.guard) {
        batch.HSet(*options_.guard, write.key, write.fields);
      } else {
        batch.HSet(write.key, write.fields);
      }
    }
    auto replies = client_.Pipeline(batch);
    const bool fenced = replies && std::any_of(replies->begin(), replies->end(), [](const Reply& r) { return r.IsFenced(); });
    // Runs without mu_, before the batch is settled: a callback that called Stop, or Cancel for a
    // key in this batch, would wait for its own thread.
    if (fenced && options_.onFenced) options_.onFenced();
    lock.lock();

    auto failure = settleLocked(replies);
    const bool resumed = !failure && std::exchange(failing_, false);
    const bool firstFailure = failure && !std::exchange(failing_, true);
    if (resumed || firstFailure) {
      // Logged before a Flush can return, so its caller sees the line.
      lock.unlock();
      if (resumed) log_.Warnf("store writes resumed");
      if (firstFailure) log_.Warnf("store write %s error: %s", failure->first, failure->second);
      lock.lock();
    }
    // Waking a Flush after every batch of a burst costs more than the
    // writes: wake waiters only when one of them can return.
    if (cancelWaiters_ > 0 || (!flushTargets_.empty() && flushedLocked(*flushTargets_.begin()))) {
      progress_.notify_all();
    }
    if (failure) {
      // Enqueue does not end this wait. By default the waits are 100, 200, 400, 800, 1600, then
      // 2000 ms, until a batch has no failure.
      work_.wait_for(lock, backoff, [&] { return stopping_ || kick_; });
      kick_ = false;
      backoff = std::min(backoff * 2, options_.maxBackoff);
    } else {
      backoff = options_.minBackoff;
    }
  }
}

}  // namespace zelt::store
