#!/usr/bin/env bash
# The store through our client against redis-benchmark, on one private
# loopback redis-server, in one run. Each pair runs both sides once; odd
# pairs start with redis-benchmark, even pairs with our side:
#   rates    redis-benchmark -c 1 -P 16 of HSET and of HGET, and the same
#            commands through our client 16 to a round trip
#   preload  a server start over 25,400 stored nodes (and its stop, which
#            writes them back); the same reads one command per round trip,
#            as the start made them before, and one round trip per node
# Prints each pair and the median ratios. Both sides share the machine's
# two cores with redis-server.
# Usage: bench/persist_bench.sh [pairs]   (default 5), from the repository
# root, after building persist_bench in a release configuration.
set -euo pipefail
bin=${PERSIST_BENCH:-build/release/bench/persist_bench}
[[ -x "$bin" ]] || { echo "build $bin first (cmake --preset release; cmake --build --preset release --target persist_bench)" >&2; exit 1; }
command -v redis-benchmark >/dev/null || { echo "redis-benchmark is missing (redis-tools)" >&2; exit 1; }
export PAIRS=${1:-5} BIN=$bin

bash scripts/with-redis.sh bash -c '
  set -euo pipefail
  port=${ZELT_TEST_REDIS##*:}
  # Every run is bounded: a stuck side ends the bench with an error.
  ours() { timeout 120 "$BIN" "$1" "$ZELT_TEST_REDIS"; }
  # The rate of the last CSV line: "hset zelt-bench:pipeline f xxx","588235.31",...
  rb() { timeout 60 redis-benchmark -p "$port" -c 1 -P 16 -n 400000 --csv "$@" | tail -1 | cut -d, -f2 | tr -d \"; }
  baseline() { rb_hset=$(rb hset zelt-bench:pipeline f xxx); rb_hget=$(rb hget zelt-bench:pipeline f); }
  client() {
    out=$(ours client)
    c_hset=$(awk "/^client hset/ {print \$(NF-1)}" <<<"$out")
    c_hget=$(awk "/^client hget/ {print \$(NF-1)}" <<<"$out")
  }
  start() {
    out=$(ours start)
    preload=$(awk "/^preload/ {print \$(NF-1)}" <<<"$out")
    stopw=$(awk "/^stop-write/ {print \$(NF-1)}" <<<"$out")
  }
  single() { single=$(ours single | awk "{print \$(NF-1)}"); pernode=$(ours per-node | awk "{print \$(NF-1)}"); }
  ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
  median() { sort -n | awk "{v[NR]=\$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}"; }

  ours seed >/dev/null
  trap "\"$BIN\" clean \"$ZELT_TEST_REDIS\" >/dev/null" EXIT
  printf "%-4s | %10s %10s %5s | %10s %10s %5s | %8s %8s %8s %7s | %6s\n" pair "rb HSET/s" "our HSET/s" ratio \
    "rb HGET/s" "our HGET/s" ratio "single s" "node s" "preload" "÷ node" "stop s"
  rows=()
  for pair in $(seq 1 "$PAIRS"); do
    if (( pair % 2 == 1 )); then baseline; client; single; start; else client; baseline; start; single; fi
    rw=$(ratio "$c_hset" "$rb_hset"); rr=$(ratio "$c_hget" "$rb_hget"); rn=$(ratio "$preload" "$pernode")
    printf "%-4s | %10.0f %10.0f %5s | %10.0f %10.0f %5s | %8.3f %8.3f %8.3f %7s | %6.3f\n" "$pair" "$rb_hset" "$c_hset" "$rw" \
      "$rb_hget" "$c_hget" "$rr" "$single" "$pernode" "$preload" "$rn" "$stopw"
    rows+=("$rw $rr $preload $single $pernode $stopw")
  done
  col() { printf "%s\n" "${rows[@]}" | cut -d" " -f"$1" | median; }
  echo "median HSET ours ÷ redis-benchmark -P 16: $(col 1)"
  echo "median HGET ours ÷ redis-benchmark -P 16: $(col 2)"
  echo "median preload of 25,400 nodes: $(col 3) s pipelined; $(col 4) s one command per round trip; $(col 5) s one round trip per node"
  echo "median stop write of 25,400 nodes: $(col 6) s"
'
