#!/usr/bin/env bash
# Runs every microbenchmark of the release build.
set -euo pipefail
for b in build/release/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $b"
  "$b" --benchmark_counters_tabular=true
done
