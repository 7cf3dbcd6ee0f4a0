// Writes hashes to the store from one background thread, so that request
// handlers and the receive loop never wait for Redis.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tav/pkg/log/log.h"
#include "zelt/store/redis.h"

namespace zelt::store {

struct WriterOptions {
  // Wait after a failed write, doubled on each further failure up to max.
  std::chrono::milliseconds minBackoff{100};
  std::chrono::milliseconds maxBackoff{2000};
  // Keys written together in one round trip, at most.
  size_t batchKeys = 64;
  // Where failures are reported; the process-wide logger when null.
  tav::log::Logger* logger = nullptr;
  // With a guard, every write is made only while its holder holds the
  // lease. A write refused as fenced calls onFenced (on the writer's
  // thread, or on Delete's caller) and stays pending like any failed one.
  std::optional<Guard> guard;
  std::function<void()> onFenced;
};

// At most one write is pending per key: a change to a key that is still
// waiting replaces its fields. Pending writes go out in batches, one round
// trip each. A write that fails stays pending and is tried again after a
// back-off, so an outage of the store loses nothing that was enqueued (until
// Stop). Each outage is logged once, at warning level, with
// "store write %s error: %s" and then "store writes resumed".
class Writer {
 public:
  struct Stats {
    uint64_t written = 0;   // successful writes
    uint64_t failures = 0;  // failed attempts, one per key of a failed batch
    size_t pending = 0;     // keys waiting, the one being written included
    bool outage = false;    // the last write failed: an outage is on
  };

  // Starts the background thread; client must outlive the writer.
  explicit Writer(Client& client, WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues an HSET of fields on key; returns at once. Does nothing after
  // Stop or without fields.
  void Enqueue(std::string key, Fields fields);
  // Drops a pending write of key and waits for a batch carrying it to end,
  // so that a DEL sent afterwards is final. Returns whether a write was dropped.
  bool Cancel(const std::string& key);
  // Cancel, then DEL of key through the client; the DEL's error.
  tav::Status Delete(const std::string& key);
  // Waits until every write enqueued before the call has been made; false
  // when timeout passes first, or at once after Stop with writes pending. A
  // write waiting out a back-off is tried at once.
  bool Flush(std::chrono::milliseconds timeout);
  // Ends the background thread, once the batch in flight has ended; the
  // keys of writes still pending, which will never be made, are returned.
  std::vector<std::string> Stop();

  Stats GetStats() const;

 private:
  struct Entry {
    Fields fields;
    // The sequence number of the oldest change not yet written: Flush
    // waits for every entry whose oldest change precedes it.
    uint64_t firstSeq = 0;
    std::list<std::string>::iterator position;
  };
  struct InFlight {
    std::string key;
    Fields fields;
    uint64_t firstSeq = 0;
    bool cancelled = false;
  };

  void run();
  // Moves the first pending writes into inFlight_.
  void takeBatchLocked();
  // Settles the batch in flight by its outcome; the first failure, if any,
  // as key and error text.
  std::optional<std::pair<std::string, std::string>> settleLocked(const tav::Result<std::vector<Reply>>& replies);
  // Whether every change up to sequence number target has been written.
  bool flushedLocked(uint64_t target) const;
  // Puts a failed write back, behind the others so that one key the server
  // keeps refusing does not hold back the rest; newer fields win.
  void requeueLocked(InFlight failed);

  Client& client_;
  const WriterOptions options_;
  tav::log::Logger& log_;

  mutable std::mutex mu_;
  std::condition_variable work_;      // the thread waits for entries, Stop or a Flush
  std::condition_variable progress_;  // Flush and Cancel wait for writes to end
  std::unordered_map<std::string, Entry> pending_;
  std::list<std::string> order_;  // keys of pending_ in the order they are written
  std::set<uint64_t> firstSeqs_;  // of pending_ and the batch in flight
  std::multiset<uint64_t> flushTargets_;  // of the Flush calls waiting
  int cancelWaiters_ = 0;
  // The batch being written; its size and each write's key and fields
  // change only on the writer thread, under mu_.
  std::vector<InFlight> inFlight_;
  uint64_t inFlightGeneration_ = 0;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  bool kick_ = false;
  bool failing_ = false;
  Stats stats_;

  std::thread thread_;
};

}  // namespace zelt::store
