// The gateway's counters: what it is doing and what has gone through it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tav::entry {

class State {
 public:
  struct Request {
    int64_t Total = 0;      // connections accepted for sniffing
    int64_t Processed = 0;  // handed-over connections closed by their service
    int64_t Discarded = 0;  // connections closed by the gateway
  };
  struct Traffic {
    int64_t In = 0;   // bytes delivered by Conn reads, replayed bytes included
    int64_t Out = 0;  // bytes written through Conn
  };
  struct Snapshot {
    int32_t Accepting, Processing, Concurrency;
    State::Request Request;
    State::Traffic Traffic;
  };

  std::atomic<int32_t> Accepting{0};    // 1 while the accept loop runs
  std::atomic<int32_t> Processing{0};   // 1 while the sniffing side runs
  std::atomic<int32_t> Concurrency{0};  // being sniffed plus handed over and open

  void IncRequest(int64_t n) { Add(kTotal, n); }
  void IncRequestProcessed(int64_t n) { Add(kProcessed, n); }
  void IncRequestDiscarded(int64_t n) { Add(kDiscarded, n); }
  void IncTrafficIn(int64_t n) { Add(kIn, n); }
  void IncTrafficOut(int64_t n) { Add(kOut, n); }

  // Every counter. Each is exact, but a copy taken while connections come
  // and go is not one instant's: counters read later may be ahead.
  Snapshot Read() const;
  // {"accepting":..,"processing":..,"concurrency":..,"request":{"total":..,
  // "processed":..,"discarded":..},"traffic":{"in":..,"out":..}}
  std::string Json() const;

 private:
  enum Counter { kTotal, kProcessed, kDiscarded, kIn, kOut, kCounters };
  // Each thread adds to a slot of its own, so that the network threads do
  // not pass one cache line (or a lock) back and forth for every read and
  // write; readers add the slots up.
  struct alignas(64) Slot {
    std::atomic<int64_t> value[kCounters]{};
  };
  static constexpr size_t kSlots = 16;
  static size_t ThisSlot();
  void Add(Counter c, int64_t n) { slots_[ThisSlot()].value[c].fetch_add(n, std::memory_order_relaxed); }
  int64_t Sum(Counter c) const;

  std::array<Slot, kSlots> slots_;
};

}  // namespace tav::entry
