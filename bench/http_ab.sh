#!/usr/bin/env bash
# Two builds of the server side by side under the same load: POST
# /-/healthy over many keep-alive connections, wrk runs alternating between
# the two, the first of each pair alternating too. Prints per pair the
# requests/s, p99 latency and server CPU per request of each build, and the
# ratio B/A of requests/s; then the medians.
#
#   bash bench/http_ab.sh OLD_BINARY NEW_BINARY
#   PAIRS=8 CONNS=1000 DURATION=10 bash bench/http_ab.sh A B
#   CLOSE=1 CONNS=64 bash bench/http_ab.sh A B    # a new connection per request
#
# Needs wrk and python3. wrk runs on the same cores as the servers: the
# figures compare the two builds on this machine, not their capacity.
set -euo pipefail

A=${1:?usage: http_ab.sh BINARY_A BINARY_B}
B=${2:?usage: http_ab.sh BINARY_A BINARY_B}
PAIRS=${PAIRS:-6}
CONNS=${CONNS:-1000}
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CLOSE=${CLOSE:-0}
HEADERS=()
[[ $CLOSE == 1 ]] && HEADERS=(-H "Connection: close")
for bin in "$A" "$B"; do [[ -x $bin ]] || { echo "missing $bin" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "missing wrk (apt-get install wrk)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /tmp/http-ab.XXXXXX)
PID_A=""
PID_B=""
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cleanup() {
  stop_pid "$PID_A"
  stop_pid "$PID_B"
  rm -rf "$WORK"
}
trap cleanup EXIT

start() {  # start BINARY PORT: prints the process id
  printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\n' "$(free_port 2)" >"$WORK/$2.yaml"
  QEN_ADDRESS=127.0.0.1 QEN_PORT=$2 QEN_DISABLE_LOG_COLOR=true \
    "$1" -config "$WORK/$2.yaml" >"$WORK/$2.log" 2>&1 &
  echo $!
}

wait_http() {  # waits up to 10 s for the port to take connections
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)' "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

cat >"$WORK/post.lua" <<'EOF'
wrk.method = "POST"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.0f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(99), summary.errors.timeout + summary.errors.connect + summary.errors.read))
end
EOF

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# one PID PORT: "requests/s p99_us cpu_ns_per_request errors"
one() {
  local t0 t1 out
  t0=$(ticks "$1")
  out=$(timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 2s -s "$WORK/post.lua" \
        "${HEADERS[@]}" "http://127.0.0.1:$2/-/healthy" | grep '^RESULT')
  t1=$(ticks "$1")
  read -r _ rps p99 errors <<<"$out"
  echo "$rps $p99 $(( (t1 - t0) * 1000000000 / HZ / (rps * DURATION > 0 ? rps * DURATION : 1) )) $errors"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

PORT_A=$(free_port 1)
PORT_B=$(free_port 1)
PID_A=$(start "$A" "$PORT_A")
PID_B=$(start "$B" "$PORT_B")
wait_http "$PORT_A"
wait_http "$PORT_B"

echo "== A $A"
echo "== B $B"
echo "== $CONNS $([[ $CLOSE == 1 ]] && echo "connections, a new one per request" || echo "keep-alive connections"), $PAIRS pairs of ${DURATION}s, wrk -t$THREADS on the same cores"
ratios=() cpu_a=() cpu_b=()
for i in $(seq "$PAIRS"); do
  if (( i % 2 )); then a=$(one "$PID_A" "$PORT_A"); b=$(one "$PID_B" "$PORT_B")
  else b=$(one "$PID_B" "$PORT_B"); a=$(one "$PID_A" "$PORT_A"); fi
  read -r ra pa ca ea <<<"$a"
  read -r rb pb cb eb <<<"$b"
  r=$(awk -v x="$ra" -v y="$rb" 'BEGIN {printf "%.3f", (x > 0 ? y / x : 0)}')
  ratios+=("$r") cpu_a+=("$ca") cpu_b+=("$cb")
  echo "  pair $i: A rps=$ra p99_us=$pa cpu_ns_per_req=$ca errors=$ea | B rps=$rb p99_us=$pb cpu_ns_per_req=$cb errors=$eb | B/A rps $r"
done
echo "  median B/A requests/s: $(median "${ratios[@]}")"
echo "  median CPU ns per request: A $(median "${cpu_a[@]}"), B $(median "${cpu_b[@]}")"
