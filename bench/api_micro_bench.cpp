// The parts of a routes listing: taking the values of 254 admitted nodes
// under the locks, and writing them as JSON.
#include <benchmark/benchmark.h>

#include "tav/reflect/json_writer.h"
#include "zelt/namespace.h"

namespace {

// Builds one full /24 namespace that both benchmarks start from. The first times the copying of
// node values out of it; the second copies once before its loop, so only the serialising is timed.
std::shared_ptr<zelt::Namespace> Full() {
  auto ns = *zelt::NewNamespace("bench", "10.8.0.1/24");
  for (int i = 1; i <= 254; ++i) {
    auto n = std::make_shared<zelt::Node>();
    n->ID = "n" + std::to_string(i);
    n->Hostname = "h";
    n->ExternalAddr = "127.0.0.1:" + std::to_string(40000 + i);
    n->Active = 1;
    n->State.store(zelt::kNodeAvailable);
    (void)ns->AddNode(n);
  }
  return ns;
}

void BM_GetNodeValues254(benchmark::State& state) {
  auto ns = Full();
  for (auto _ : state) benchmark::DoNotOptimize(ns->GetNodeValues());
}
BENCHMARK(BM_GetNodeValues254);

void BM_RoutesJson254(benchmark::State& state) {
  auto values = Full()->GetNodeValues();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so later passes write without growing the string
    // again.
    out.clear();
    tav::reflect::WriteJson(out, values, {.escape_html = false});
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same values, so the last text's size stands for every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RoutesJson254);

}  // namespace
