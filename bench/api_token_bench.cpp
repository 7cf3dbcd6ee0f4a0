// The access-token check that every node listing and relay request pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "zelt/internal/utils/token.h"

namespace {

using zelt::internal::utils::Clock;

const std::vector<uint8_t> kKey(2048, 0x5a);

// A token of the current hour: one digest.
void BM_ValidateCurrentToken(benchmark::State& state) {
  auto now = Clock::now();
  std::string token = zelt::internal::utils::buildTimeToken("node-0001", kKey, now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelt::internal::utils::validateAccessTokenAt("node-0001", kKey, token, now));
  }
}
BENCHMARK(BM_ValidateCurrentToken);

// A refused token five minutes past the hour: two digests.
void BM_ValidateRefusedTokenNearTheHour(benchmark::State& state) {
  auto now = Clock::now();
  now -= std::chrono::minutes(std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count() % 60);
  now += std::chrono::minutes(5);
  const std::string token(32, '0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelt::internal::utils::validateAccessTokenAt("node-0001", kKey, token, now));
  }
}
BENCHMARK(BM_ValidateRefusedTokenNearTheHour);

}  // namespace

