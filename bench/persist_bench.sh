#!/usr/bin/env bash
# Preload time against redis-benchmark's unpipelined GET rate, alternating
# the two on one private redis-server. Run from the repository root after
# `cmake --preset release && cmake --build --preset release --target persist_bench`.
set -euo pipefail
bin=build/release/bench/persist_bench
[[ -x "$bin" ]] || { echo "build $bin first" >&2; exit 1; }
bash scripts/with-redis.sh bash -c '
  port=${ZELT_TEST_REDIS##*:}
  for round in 1 2 3; do
    echo "round $round: redis-benchmark GET, 1 client, unpipelined (requests/s): $(redis-benchmark -p "$port" -t get -P 1 -c 1 -n 50000 --csv | tail -1)"
    "'"$bin"'" "$ZELT_TEST_REDIS"
  done
'
