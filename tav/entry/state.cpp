/*
 * Adds up counters spread over slots and gives them, with the live gauges, as a snapshot or JSON
 * text.
 */
#include "tav/entry/state.h"

namespace tav::entry {

size_t State::ThisSlot() {
  static std::atomic<size_t> next{0};
  // Each thread takes a number once and keeps it; number kSlots wraps to slot 0, so threads can
  // share a slot.
  thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

int64_t State::Sum(Counter c) const {
  int64_t total = 0;
  for (const Slot& s : slots_) total += s.value[c].load(std::memory_order_relaxed);
  return total;
}

// Values are loaded one after another, so under concurrent updates they need not belong to the
// same instant.
State::Snapshot State::Read() const {
  return {Accepting.load(),
          Processing.load(),
          Concurrency.load(),
          {Sum(kTotal), Sum(kProcessed), Sum(kDiscarded)},
          {Sum(kIn), Sum(kOut)}};
}

std::string State::Json() const {
  Snapshot s = Read();
  auto n = [](int64_t v) { return std::to_string(v); };
  return "{\"accepting\":" + n(s.Accepting) + ",\"processing\":" + n(s.Processing) +
         ",\"concurrency\":" + n(s.Concurrency) + ",\"request\":{\"total\":" + n(s.Request.Total) +
         ",\"processed\":" + n(s.Request.Processed) + ",\"discarded\":" + n(s.Request.Discarded) +
         "},\"traffic\":{\"in\":" + n(s.Traffic.In) + ",\"out\":" + n(s.Traffic.Out) + "}}";
}

}  // namespace tav::entry
