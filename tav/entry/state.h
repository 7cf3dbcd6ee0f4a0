// The gateway's counters: what it is doing and what has gone through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

  void IncRequest(int64_t n) { Add(request_.Total, n); }
  void IncRequestProcessed(int64_t n) { Add(request_.Processed, n); }
  void IncRequestDiscarded(int64_t n) { Add(request_.Discarded, n); }
  void IncTrafficIn(int64_t n) { Add(traffic_.In, n); }
  void IncTrafficOut(int64_t n) { Add(traffic_.Out, n); }

  // A consistent copy of every counter.
  Snapshot Read() const;
  // {"accepting":..,"processing":..,"concurrency":..,"request":{"total":..,
  // "processed":..,"discarded":..},"traffic":{"in":..,"out":..}}
  std::string Json() const;

 private:
  void Add(int64_t& counter, int64_t n) {
    std::lock_guard lock(mutex_);
    counter += n;
  }
  mutable std::mutex mutex_;
  Request request_;
  Traffic traffic_;
};

}  // namespace tav::entry
