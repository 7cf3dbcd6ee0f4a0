#include "tav/entry/state.h"

namespace tav::entry {

State::Snapshot State::Read() const {
  std::lock_guard lock(mutex_);
  return {Accepting.load(), Processing.load(), Concurrency.load(), request_, traffic_};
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
