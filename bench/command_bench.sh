#!/usr/bin/env bash
# Commands/s of "app healthy" over 64 command connections against
# POST /-/healthy over 64 HTTP keep-alive connections, on the same server
# in the same run, with the same client (bench/command_load.cpp). Runs
# alternate between the two, and the first of each pair alternates too.
#
#   bash bench/command_bench.sh              # 5 pairs of 10 s
#   PAIRS=3 DURATION=5 bash bench/command_bench.sh
#
# It builds nothing: build/release/zelt and build/release/bench/command_load
# (cmake --preset release && cmake --build --preset release). The client
# runs on the same cores as the server.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELT=${ZELT_BINARY:-$ROOT/build/release/zelt}
LOAD=${LOAD_BINARY:-$ROOT/build/release/bench/command_load}
PAIRS=${PAIRS:-5}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
for f in "$ZELT" "$LOAD"; do [[ -x $f ]] || { echo "missing $f: build the release tree first" >&2; exit 1; }; done

WORK=$(mktemp -d /tmp/command-bench.XXXXXX)
ZELT_PID=""
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cleanup() { stop_pid "$ZELT_PID"; rm -rf "$WORK"; }
trap cleanup EXIT

PORT=$(free_port 1)
printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\n' "$(free_port 2)" >"$WORK/zelt.yaml"
QEN_ADDRESS=127.0.0.1 QEN_PORT=$PORT QEN_DISABLE_LOG_COLOR=true "$ZELT" -config "$WORK/zelt.yaml" >"$WORK/zelt.log" 2>&1 &
ZELT_PID=$!
for _ in $(seq 100); do grep -q "server started" "$WORK/zelt.log" && break; sleep 0.1; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$ZELT_PID/stat"; }
run() {  # run MODE: one result line with the server's CPU per request
  local t0 t1 out rps
  t0=$(cpu_ticks)
  out=$(timeout $(( DURATION + 30 )) "$LOAD" --port "$PORT" --mode "$1" --conns "$CONNS" --seconds "$DURATION")
  t1=$(cpu_ticks)
  rps=${out#*rps=}; rps=${rps%% *}
  echo "${out#RESULT } cpu_us_per_req=$(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) / (rps * DURATION > 0 ? rps * DURATION : 1) ))"
}
field() { local v=${1#*$2=}; echo "${v%% *}"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "== app healthy (commands) against POST /-/healthy (HTTP), $CONNS connections each, $PAIRS pairs of ${DURATION}s"
ratios=()
for i in $(seq "$PAIRS"); do
  if (( i % 2 )); then c=$(run cli); h=$(run http); else h=$(run http); c=$(run cli); fi
  r=$(awk -v a="$(field "$c" rps)" -v b="$(field "$h" rps)" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
  ratios+=("$r")
  echo "  pair $i: $c"
  echo "          $h"
  echo "          ratio commands/HTTP = $r"
done
echo "  median ratio: $(median "${ratios[@]}")"
