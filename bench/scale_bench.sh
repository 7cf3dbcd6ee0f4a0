#!/usr/bin/env bash
# How far one server goes on this machine: N namespaces of 254 nodes, every
# node with a UDP socket of its own on loopback, pinging every 10 s
# (bench/scale_load.cpp), for N = 10, 25, 50, 100, ... until the machine
# saturates. Per N a fresh server; the window runs from the end of one
# liveness sweep to the end of the SWEEPS-th after it. Writes a CSV row per
# N, then (when redis-server is installed) times a restart with RESTART
# namespaces stored, then draws the plot when gnuplot is installed.
#
#   bash bench/scale_bench.sh
#   SIZES="10 25" SWEEPS=1 RESTART=0 bash bench/scale_bench.sh
#   SIZES= RESTART=100 bash bench/scale_bench.sh     # the restart alone
#
# It builds nothing: build/release/zelt and build/release/bench/scale_load
# (cmake --preset release && cmake --build --preset release), or
# ZELT_BINARY / LOAD_BINARY. The generator spreads its sockets over
# processes of at most 16,000 each (a common hard limit on descriptors is
# 20,000), and shares the cores
# with the server. Bench-only dependencies: redis-server (restart), and
# gnuplot-nox (the plot).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELT=${ZELT_BINARY:-$ROOT/build/release/zelt}
LOAD=${LOAD_BINARY:-$ROOT/build/release/bench/scale_load}
SIZES=${SIZES-"10 25 50 100 150 200"}  # empty: the restart alone
SWEEPS=${SWEEPS:-2}
THREADS=${THREADS:-2}
RESTART=${RESTART:-100}
# Stops going larger once the server takes this share of one core, or loses
# this share of the events, or the whole run has taken BUDGET seconds.
CPU_LIMIT=${CPU_LIMIT:-180}
LOSS_LIMIT=${LOSS_LIMIT:-0.05}
BUDGET=${BUDGET:-1800}
OUT=${OUT:-$ROOT/bench/figures/scale.csv}
for f in "$ZELT" "$LOAD"; do [[ -x $f ]] || { echo "missing $f: build the release tree first" >&2; exit 1; }; done

WORK=$(mktemp -d /tmp/scale-bench.XXXXXX)
ZELT_PID="" LOAD_PID="" REDIS_PID=""
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cleanup() { stop_pid "$LOAD_PID"; stop_pid "$ZELT_PID"; stop_pid "$REDIS_PID"; rm -rf "$WORK"; }
trap cleanup EXIT

SECRET=scale-bench-secret
HTTP_PORT=$(free_port 1)
UDP_PORT=$(free_port 2)

# config N [REDIS_PORT]: N namespaces scale0.. of a /24 each.
config() {
  printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\nsecretKey: "%s"\ntimeout: 60s\n' "$UDP_PORT" "$SECRET"
  [[ -n ${2:-} ]] && printf 'redis:\n  address: 127.0.0.1:%s\n' "$2"
  echo "namespaces:"
  for ((k = 0; k < $1; k++)); do
    printf '  - name: scale%d\n    cidr: 10.%d.%d.1/24\n' "$k" $((k / 256)) $((k % 256))
  done
}

start_server() {  # start_server CONFIG LOG
  QEN_ADDRESS=127.0.0.1 QEN_PORT=$HTTP_PORT QEN_DISABLE_LOG_COLOR=true "$ZELT" -config "$1" >"$2" 2>&1 &
  ZELT_PID=$!
  for _ in $(seq 300); do grep -q "server started" "$2" && return 0; sleep 0.1; done
  echo "server did not start: $(tail -5 "$2")" >&2
  return 1
}

load_args() { echo --http-port "$HTTP_PORT" --udp-port "$UDP_PORT" --secret "$SECRET" --threads "$THREADS" --namespaces "$1"; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }

# run N: one CSV row (with the load average before the run in front).
run() {
  local n=$1 before out
  config "$n" >"$WORK/zelt.yaml"
  before=$(loadavg)
  start_server "$WORK/zelt.yaml" "$WORK/zelt-$n.log"
  # Setup (two round trips per node), warm-up, up to a sweep and SWEEPS more.
  out=$(timeout $((300 + n * 3 + 110 * (SWEEPS + 1))) "$LOAD" $(load_args "$n") --sweeps "$SWEEPS") || {
    echo "N=$n: load generator failed" >&2
    stop_pid "$ZELT_PID"; ZELT_PID=""
    return 1
  }
  stop_pid "$ZELT_PID"; ZELT_PID=""
  [[ -s $OUT ]] || echo "loadavg1_before,$(sed -n 's/^HEADER //p' <<<"$out")" >"$OUT"
  echo "$before,$(sed -n 's/^ROW //p' <<<"$out")" | tee -a "$OUT"
}

# column ROW NAME: the value of the named column of a CSV row.
column() {
  awk -F, -v name="$2" -v row="$1" 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == name) c = i}
    END {split(row, v, ","); print v[c]}' "$OUT"
}

saturated() {  # saturated ROW: whether going larger is pointless
  local cpu lost expected
  cpu=$(column "$1" server_cpu_pct_core); lost=$(column "$1" events_lost); expected=$(column "$1" events_expected)
  awk -v c="$cpu" -v l="$lost" -v e="$expected" -v cl="$CPU_LIMIT" -v ll="$LOSS_LIMIT" \
    'BEGIN {exit !(c >= cl || (e > 0 && l / e >= ll))}'
}

restart() {  # restart N: the recovery of a server restarted with N namespaces stored
  local n=$1 redis_port began
  command -v redis-server >/dev/null || { echo "restart: no redis-server, skipped"; return 0; }
  redis_port=$(free_port 1)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >"$WORK/redis.log" 2>&1 &
  REDIS_PID=$!
  sleep 0.5
  config "$n" "$redis_port" >"$WORK/zelt-redis.yaml"
  start_server "$WORK/zelt-redis.yaml" "$WORK/zelt-restart-1.log"
  rm -f "$WORK/restarted"
  timeout $((600 + n * 3)) "$LOAD" $(load_args "$n") --mode restart --restart-file "$WORK/restarted" \
    --timeline "${OUT%.csv}-restart.tsv" >"$WORK/restart.out" &
  LOAD_PID=$!
  for _ in $(seq $((3000 + n * 30))); do grep -q RESTART_READY "$WORK/restart.out" && break; sleep 0.1; done
  grep -q RESTART_READY "$WORK/restart.out" || { echo "restart: the nodes never settled" >&2; return 1; }
  began=$(date +%s.%N)
  stop_pid "$ZELT_PID"; ZELT_PID=""
  echo "restart: the stop took $(awk -v b="$began" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - b}') s"
  date +%s%N >"$WORK/restarted.tmp" && mv "$WORK/restarted.tmp" "$WORK/restarted"
  start_server "$WORK/zelt-redis.yaml" "$WORK/zelt-restart-2.log"
  wait "$LOAD_PID" || echo "restart: load generator failed" >&2
  LOAD_PID=""
  grep '^RESTART ' "$WORK/restart.out" | tee "${OUT%.csv}-restart.txt"
  grep -c "" "$WORK/zelt-restart-2.log" | xargs echo "restart: server log lines after the restart:"
  stop_pid "$ZELT_PID"; ZELT_PID=""
  stop_pid "$REDIS_PID"; REDIS_PID=""
}

mkdir -p "$(dirname "$OUT")"
# KEEP=1 adds rows to an earlier run's CSV.
[[ ${KEEP:-0} == 1 ]] || rm -f "$OUT"
echo "== scale: namespaces of 254 nodes, pings every 10 s, $SWEEPS sweeps per window, load average $(loadavg) before"
START=$SECONDS
for n in $SIZES; do
  if ((SECONDS - START > BUDGET)); then echo "budget of ${BUDGET}s spent: N=$n and larger not run"; break; fi
  row=$(run "$n") || break
  echo "$row"
  if saturated "$row"; then echo "N=$n saturates the machine: larger N not run"; break; fi
done
if ((RESTART > 0)); then restart "$RESTART"; fi
if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$OUT'; png='${OUT%.csv}.png'" "$ROOT/bench/scale_plot.gp" && echo "plot: ${OUT%.csv}.png"
else
  echo "no gnuplot: plot not drawn (apt-get install gnuplot-nox)"
fi
