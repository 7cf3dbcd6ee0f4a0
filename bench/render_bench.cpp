// Rendering the operator's node list and route list of a full /24
// namespace (254 nodes) as text tables, the largest replies the command
// service builds. The baseline writes the same records as indented JSON with
// the JSON writer, the form a reply takes when it makes no table.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tav/entry/cli/serialize.h"
#include "tav/reflect/json_writer.h"
#include "zelt/types.h"

namespace {

// Two pairs of benchmarks time a table and an indented JSON rendering of the same kind of records,
// nodes in one pair and routes in the other. The records are built as the argument of the render
// call, before its loop starts, and live until it returns, so making them is not timed. Reply size
// and items per second are reported as well.
constexpr int kNodes = 254;

std::vector<zelt::Node> MakeNodes() {
  const auto now = std::chrono::system_clock::now();
  std::vector<zelt::Node> nodes(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    zelt::Node& node = nodes[i];
    // i runs from 0 to 253, so i + 1 gives host parts 1 to 254 and leaves out 0 and 255.
    const std::string host = std::to_string(i + 1);
    // The step gives distinct IDs of uneven width: i = 1 yields node-107919, i = 253 yields
    // node-2103507.
    node.ID = "node-" + std::to_string(100000 + i * 7919);
    node.Namespace = "default";
    node.Network = "10.8.0." + host + "/24";
    node.Hostname = "worker-" + host + ".lab.example";
    node.InternalAddr = "192.168.1." + host + ":10489";
    node.ExternalAddr = "203.0.113." + host + ":" + std::to_string(40000 + i);
    // Multiples of 9 make 29 of the 254 nodes unavailable, and multiples of 17 below make 15
    // inactive; i = 0 and i = 153 are both.
    node.State = i % 9 == 0 ? zelt::kNodeUnavailable : zelt::kNodeAvailable;
    node.Ping = now - std::chrono::seconds(i % 45);
    node.HardwareAddr = std::vector<uint8_t>{0x02, 0x42, 0xac, 0x11, static_cast<uint8_t>(i >> 8),
                                             static_cast<uint8_t>(i)};
    node.Active = i % 17 == 0 ? 0 : 1;
  }
  return nodes;
}

std::vector<zelt::NodeValue> MakeRoutes(const std::vector<zelt::Node>& nodes) {
  std::vector<zelt::NodeValue> routes;
  routes.reserve(nodes.size());
  for (const zelt::Node& node : nodes) routes.push_back(node.Value());
  return routes;
}

template <class T>
void Render(benchmark::State& state, const T& items) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = tav::entry::cli::serialize(items);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // 1000 iterations over 254 items count as 254000, so the rate is per record, not per reply.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}

template <class T>
void RenderJson(benchmark::State& state, const T& items) {
  std::string out;
  for (auto _ : state) {
    // Clearing drops the previous text but keeps the capacity, so later iterations write into
    // storage that has already grown.
    out.clear();
    tav::reflect::WriteJson(out, items, {.indent = true});
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(out.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}

void BM_NodeListTable(benchmark::State& state) { Render(state, MakeNodes()); }
void BM_RouteListTable(benchmark::State& state) { Render(state, MakeRoutes(MakeNodes())); }
void BM_NodeListJsonBaseline(benchmark::State& state) { RenderJson(state, MakeNodes()); }
void BM_RouteListJsonBaseline(benchmark::State& state) {
  RenderJson(state, MakeRoutes(MakeNodes()));
}

BENCHMARK(BM_NodeListTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeListJsonBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteListTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteListJsonBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
