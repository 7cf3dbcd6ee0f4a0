// Counter increments from one and from two threads: the sharded Counter
// against one shared atomic on its own cache line, the design it replaces.
// With two threads the shared atomic's line moves between the cores on
// every increment; the shards keep each thread on a line of its own.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "tav/metrics/metrics.h"

namespace {

namespace mt = tav::metrics;

mt::Registry& registry() {
  static mt::Registry r;
  return r;
}

void BM_ShardedCounter(benchmark::State& state) {
  static mt::Counter& c = registry().AddCounter("bench_sharded_total", "");
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_ShardedCounter)->Threads(1)->Threads(2)->UseRealTime();

void BM_SingleAtomic(benchmark::State& state) {
  alignas(mt::kCacheLine) static std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SingleAtomic)->Threads(1)->Threads(2)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static mt::Histogram& h = registry().AddHistogram(
      "bench_seconds", "", {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5});
  const std::array<double, 8> values{0.0001, 0.0007, 0.003, 0.02, 0.04, 0.3, 0.9, 7};
  std::size_t i = 0;
  for (auto _ : state) h.Observe(values[i++ % values.size()]);
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
