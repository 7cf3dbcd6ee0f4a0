// Writing a node-sized record as compact JSON into a reused buffer, the
// shape of every listing and envelope the HTTP service sends. Reports heap
// allocations per call; the baseline builds and dumps the same object with
// the JSON library we read with.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/describe.hpp>

#include "tav/reflect/json_reader.h"
#include "tav/reflect/json_writer.h"

// The global operator new below counts and takes memory from malloc; GCC's
// pairing check does not see that the replaced delete matches it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Four benchmarks write, dump or read one filled Node and report heap use through a single
// counter. The replaced operator new raises it for the whole program, so a benchmark reads it once
// before its loop and again after it, then divides the difference by the iteration count. Setup
// that should stay out of the figure has to come before the first reading.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, yet operator new must give a non-null pointer, so a zero size asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

struct Node {
  std::string ID;
  std::string Namespace;
  std::string Network;
  std::string Hostname;
  std::string InternalAddr;
  std::string ExternalAddr;
  // The atomic makes Node neither copyable nor movable, which is why Fill works on a reference and
  // the benchmarks construct their nodes in place.
  std::atomic<int32_t> State{0};
  std::optional<tav::reflect::Bytes> HardwareAddr;
  uint8_t Active = 0;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, Namespace, Network, Hostname, InternalAddr, ExternalAddr, State,
                       HardwareAddr, Active))
TAV_FIELD_TAGS(Node,
               {.field = "ID", .json = "id"},
               {.field = "Namespace", .json = "namespace"},
               {.field = "Network", .json = "network", .omitempty = true},
               {.field = "Hostname", .json = "hostname"},
               {.field = "InternalAddr", .json = "internal_addr", .omitempty = true},
               {.field = "ExternalAddr", .json = "external_addr", .omitempty = true},
               {.field = "State", .json = "state"},
               {.field = "HardwareAddr", .json = "hardwareAddr"},
               {.field = "Active", .json = "active"})

void Fill(Node& n) {
  // With libstdc++, a string of up to 15 characters stays off the heap: copying this 18-character
  // ID or the 17-character ExternalAddr allocates, copying the 15-character Hostname does not.
  // Other lengths here would shift the counts.
  n.ID = "6f1c2a9e-node-0001";
  n.Namespace = "office";
  n.Network = "10.8.0.17/24";
  n.Hostname = "build-runner-17";
  n.InternalAddr = "192.168.10.17";
  n.ExternalAddr = "203.0.113.7:41641";
  n.State = 1;
  n.HardwareAddr = tav::reflect::Bytes{0x02, 0x42, 0xac, 0x11, 0x00, 0x11};
  n.Active = 1;
}

void Run(benchmark::State& state, tav::reflect::JsonOptions options) {
  Node node;
  Fill(node);
  std::string out;
  // Reserving before the first counter reading, and clearing the buffer instead of recreating it,
  // keep its growth out of the figure as long as the text fits in 512 bytes.
  out.reserve(512);
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    tav::reflect::WriteJson(out, node, options);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_WriteNodeCompact(benchmark::State& state) { Run(state, {}); }
void BM_WriteNodeIndented(benchmark::State& state) { Run(state, {.indent = true}); }

// Baseline: the same object built and dumped by the JSON library.
void BM_LibraryDumpNode(benchmark::State& state) {
  Node node;
  Fill(node);
  std::string out;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    tav::reflect::Json json;
    json["id"] = node.ID;
    json["namespace"] = node.Namespace;
    json["network"] = node.Network;
    json["hostname"] = node.Hostname;
    json["internal_addr"] = node.InternalAddr;
    json["external_addr"] = node.ExternalAddr;
    json["state"] = node.State.load();
    // The Base64 form of the six bytes set in Fill (02 42 ac gives AkKs, 11 00 11 gives EQAR),
    // written out so the baseline does no encoding. Changing those bytes means changing this text.
    json["hardwareAddr"] = "AkKsEQAR";
    json["active"] = node.Active;
    out = json.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ReadNode(benchmark::State& state) {
  Node node;
  Fill(node);
  const std::string text = tav::reflect::ToJson(node);
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    // A fresh Node has empty strings with no capacity kept from the last iteration, so storage for
    // the fields read is counted too.
    Node back;
    benchmark::DoNotOptimize(tav::reflect::ReadJson(text, back));
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_WriteNodeCompact);
BENCHMARK(BM_WriteNodeIndented);
BENCHMARK(BM_LibraryDumpNode);
BENCHMARK(BM_ReadNode);

}  // namespace bench

BENCHMARK_MAIN();
