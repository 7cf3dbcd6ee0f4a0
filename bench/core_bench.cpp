// Datagram packing and unpacking and address allocation, with heap
// allocations counted per call ("allocs" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tav/pkg/log/log.h"
#include "zelt/message.h"
#include "zelt/namespace.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

// The replacements below pair malloc with free; g++ 12 at -O3 does not see
// through the replaced operator new and reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using zelt::EventMessage;
using zelt::Message;
using zelt::NodeValue;
using zelt::PingMessage;

std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(2048);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 131 + 7);
  return key;
}

const std::vector<uint8_t> kKey = Key();

PingMessage TypicalPing() {
  return PingMessage{.ID = "8f3c2a6d-laptop", .Namespace = "office", .Hostname = "alice-laptop",
                     .InternalAddr = "192.168.1.23",
                     .HardwareAddr = std::vector<uint8_t>{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
}

EventMessage TypicalEvent() {
  return EventMessage{.Action = "update", .Namespace = "office",
                      .NodeValue = NodeValue{.ID = "8f3c2a6d-laptop", .IP = "10.8.0.23",
                                             .Address = "198.51.100.4:49152", .State = 1,
                                             .HardwareAddr = std::vector<uint8_t>{2, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}};
}

class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(g_allocs.load()) {}
  ~AllocCounter() {
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  int64_t start_;
};

// Unpacking deciphers in place, so every call starts from a fresh copy of the
// ciphertext (a 70-byte memcpy, included in the figure).
template <typename M>
void UnpackInto(benchmark::State& state, const M& message, bool reuse) {
  const std::vector<uint8_t> sealed = *zelt::PackMessage(kKey, message);
  uint8_t buf[4096];
  Message out;
  AllocCounter counter(state);
  for (auto _ : state) {
    std::memcpy(buf, sealed.data(), sealed.size());
    std::span<uint8_t> datagram(buf, sealed.size());
    if (reuse) {
      auto st = zelt::UnpackMessage(kKey, datagram, out);
      benchmark::DoNotOptimize(st);
    } else {
      auto m = zelt::UnpackMessage(kKey, datagram);
      benchmark::DoNotOptimize(m);
    }
  }
  state.counters["bytes"] = static_cast<double>(sealed.size());
}

void BM_UnpackPing_New(benchmark::State& state) { UnpackInto(state, TypicalPing(), false); }
void BM_UnpackPing_Reused(benchmark::State& state) { UnpackInto(state, TypicalPing(), true); }
void BM_UnpackEvent_Reused(benchmark::State& state) { UnpackInto(state, TypicalEvent(), true); }

template <typename M>
void PackInto(benchmark::State& state, const M& message, bool reuse) {
  std::vector<uint8_t> out;
  AllocCounter counter(state);
  for (auto _ : state) {
    if (reuse) {
      auto st = zelt::PackMessage(kKey, message, out);
      benchmark::DoNotOptimize(st);
      benchmark::DoNotOptimize(out.data());
    } else {
      auto d = zelt::PackMessage(kKey, message);
      benchmark::DoNotOptimize(d);
    }
  }
}

void BM_PackPing_New(benchmark::State& state) { PackInto(state, TypicalPing(), false); }
void BM_PackEvent_New(benchmark::State& state) { PackInto(state, TypicalEvent(), false); }
void BM_PackEvent_Reused(benchmark::State& state) { PackInto(state, TypicalEvent(), true); }

std::shared_ptr<zelt::Namespace> NamespaceOf(int members) {
  auto ns = *zelt::NewNamespace("office", "10.8.0.1/24");
  for (int i = 0; i < members; ++i) {
    auto n = std::make_shared<zelt::Node>();
    n->ID = "node-" + std::to_string(i);
    n->Hostname = "host-" + std::to_string(i);
    (void)ns->AddNode(n);
  }
  return ns;
}

// One allocation into a namespace of 250 members, then its removal (so every
// iteration allocates; the free octet is the 251st).
void BM_AddNode250(benchmark::State& state) {
  tav::log::Default().SetLevel(tav::log::kInfo);  // keep the debug line off the terminal
  auto ns = NamespaceOf(250);
  auto node = std::make_shared<zelt::Node>();
  node->ID = "newcomer";
  node->Hostname = "newcomer-host";
  AllocCounter counter(state);
  for (auto _ : state) {
    node->Network.clear();
    auto got = ns->AddNode(node);
    benchmark::DoNotOptimize(got);
    ns->DeleteNode(node);
  }
}

// A known id: the stored record comes back without allocation work.
void BM_AddNodeKnown250(benchmark::State& state) {
  tav::log::Default().SetLevel(tav::log::kInfo);
  auto ns = NamespaceOf(250);
  auto node = std::make_shared<zelt::Node>();
  node->ID = "node-17";
  AllocCounter counter(state);
  for (auto _ : state) {
    auto got = ns->AddNode(node);
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_UnpackPing_New);
BENCHMARK(BM_UnpackPing_Reused);
BENCHMARK(BM_UnpackEvent_Reused);
BENCHMARK(BM_PackPing_New);
BENCHMARK(BM_PackEvent_New);
BENCHMARK(BM_PackEvent_Reused);
BENCHMARK(BM_AddNode250);
BENCHMARK(BM_AddNodeKnown250);

}  // namespace

BENCHMARK_MAIN();
