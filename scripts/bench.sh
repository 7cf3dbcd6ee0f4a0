#!/usr/bin/env bash
# Runs the benchmarks of the release build: the microbenchmarks, the UDP
# path comparisons and the preload benchmark. The load tests against nginx
# and of the HTTP API have scripts of their own (bench/http_bench.sh,
# bench/api_bench.sh; see BENCHMARKS.md).
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build/release/bench/*_bench; do
  [[ -x "$b" ]] || continue
  case "$(basename "$b")" in
    persist_bench) continue ;;  # needs a Redis server: run below
    udp_*_bench)
      echo "== $b"
      "$b"
      ;;
    *)
      echo "== $b"
      "$b" --benchmark_counters_tabular=true
      ;;
  esac
done
if [[ -x build/release/bench/persist_bench ]]; then
  echo "== bench/persist_bench.sh"
  bash bench/persist_bench.sh
fi
