// The store under load: how fast the background writer drains a burst of
// distinct node changes, and the rate of unpipelined HGETs through the
// client. Needs a Redis server named by ZELT_TEST_REDIS (host:port); the
// baseline is redis-benchmark against the same server in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelt/store/redis.h"
#include "zelt/store/writer.h"

namespace {

using zelt::store::Client;
using zelt::store::Fields;
using zelt::store::Options;
using zelt::store::Writer;

std::string Prefix() { return "zelt-bench:" + std::to_string(getpid()) + ":namespace:office:node:"; }

// A connected client, or null after marking the benchmark skipped.
std::unique_ptr<Client> Connect(benchmark::State& state) {
  const char* address = std::getenv("ZELT_TEST_REDIS");
  if (address == nullptr || *address == '\0') {
    state.SkipWithError("ZELT_TEST_REDIS is not set");
    return nullptr;
  }
  Options options;
  options.address = address;
  auto client = std::make_unique<Client>(options);
  if (auto st = client->Ping(); !st) {
    state.SkipWithError(st.error().text().c_str());
    return nullptr;
  }
  return client;
}

void DeleteKeys(Client& client) {
  for (const auto& key : client.Keys(Prefix() + "*")) (void)client.Del(key);
}

Fields NodeFields(int i, int round) {
  return {{"id", "node" + std::to_string(i)},
          {"network", "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/16"},
          {"hostname", "host-" + std::to_string(i)},
          {"internal_addr", "192.168.1.2:5000"},
          {"external_addr", "203.0.113.7:" + std::to_string(1000 + round % 1000)},
          {"active", std::to_string(round % 2)}};
}

// Enqueues n distinct node changes at once, then waits for Flush: the time
// is the burst's drain time, so writes/s is the writer's sustained rate.
void BM_WriterBurst(benchmark::State& state) {
  auto client = Connect(state);
  if (!client) return;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(Prefix() + std::to_string(i));
  Writer writer(*client);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Fields> changes;
    changes.reserve(n);
    for (int i = 0; i < n; ++i) changes.push_back(NodeFields(i, round));
    ++round;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) writer.Enqueue(keys[i], std::move(changes[i]));
    if (!writer.Flush(std::chrono::minutes(2))) {
      state.SkipWithError("flush timed out");
      break;
    }
  }
  writer.Stop();
  state.counters["writes/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  DeleteKeys(*client);
}
BENCHMARK(BM_WriterBurst)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One HGET at a time, each waiting for its reply, as preloading does.
void BM_ClientHGet(benchmark::State& state) {
  auto client = Connect(state);
  if (!client) return;
  const std::string key = Prefix() + "hget";
  if (auto st = client->HSet(key, NodeFields(7, 0)); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = client->HGet(key, "hostname");
    benchmark::DoNotOptimize(v);
  }
  state.counters["hget/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  DeleteKeys(*client);
}
BENCHMARK(BM_ClientHGet)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
