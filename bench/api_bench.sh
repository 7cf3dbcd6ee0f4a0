#!/usr/bin/env bash
# The HTTP API under load, against POST /-/healthy of the same server in the
# same run as the baseline.
#
#   rps       requests/s (wrk, keep-alive) of GET /server-info, of a
#             token-checked GET /namespace/bench/routes on a namespace of
#             254 admitted, available nodes, and of POST /-/healthy; the
#             three alternate within each round, the first one rotating.
#   longpoll  WAITERS (default 10000) GET /relay/endpoints waiting at once:
#             server memory per waiting request, server CPU while they wait,
#             and the time from one POST that changes the registry until
#             every waiter has its reply. A fresh server per round.
#
# The nodes are admitted through the store: the script starts a private
# redis-server on a free loopback port, writes 254 admitted nodes, and the
# server loads them at start; pings from bench/api_load make them available.
#
# It builds nothing. Build the program and the helper first:
#   cmake --preset release && cmake --build --preset release --target zelt api_load
#   BUILD=build/release bash bench/api_bench.sh
#   ROUNDS=5 DURATION=10 SCENARIOS=rps bash bench/api_bench.sh
#
# wrk and api_load share the machine's cores with the server: the figures
# compare routes of one server in one run, they are not capacities.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
ZELT=${ZELT_BINARY:-$BUILD/zelt}
LOAD=${API_LOAD:-$BUILD/bench/api_load}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
WAITERS=${WAITERS:-10000}
SCENARIOS=${SCENARIOS:-"rps longpoll"}
SECRET=bench-secret
NODES=254

for tool in wrk redis-server redis-cli python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk redis-server python3)" >&2; exit 1; }
done
for f in "$ZELT" "$LOAD"; do
  [[ -x $f ]] || { echo "missing $f: build it first (see the top of this script)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < WAITERS + 1000 )); then
  echo "open-file limit $(ulimit -n) is too low for $WAITERS waiters" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/api-bench.XXXXXX)
ZELT_PID=""
REDIS_PID=""

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cleanup() {
  stop_pid "$ZELT_PID"
  stop_pid "$REDIS_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

get() {  # prints the body of GET 127.0.0.1:$HPORT$1
  python3 - "$HPORT" "$1" <<'EOF'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
c.request("GET", sys.argv[2])
print(c.getresponse().read().decode())
EOF
}

wait_http() {
  for _ in $(seq 100); do
    get /server-info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server on port $HPORT did not answer" >&2
  return 1
}

start_redis() {
  RPORT=$(free_port 1)
  redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" \
    --logfile "$WORK/redis.log" &
  REDIS_PID=$!
  for _ in $(seq 50); do redis-cli -p "$RPORT" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
  for i in $(seq "$NODES"); do
    echo "HSET zelt:namespace:bench:node:n$i id n$i network 10.8.0.$i/24 hostname h$i active 1"
  done | redis-cli -p "$RPORT" >/dev/null
}

# start_zelt [extra yaml]: a fresh server on new ports.
start_zelt() {
  HPORT=$(free_port 1)
  UPORT=$(free_port 2)
  {
    printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\n' "$UPORT"
    printf 'secretKey: "%s"\nrelayUrls:\n  - http://127.0.0.1:7000\n' "$SECRET"
    printf 'namespaces:\n  - name: bench\n    cidr: 10.8.0.1/24\n'
    printf '%s' "${1:-}"
  } >"$WORK/zelt.yaml"
  QEN_ADDRESS=127.0.0.1 QEN_PORT=$HPORT QEN_DISABLE_LOG_COLOR=true \
    "$ZELT" -config "$WORK/zelt.yaml" >"$WORK/zelt.log" 2>&1 &
  ZELT_PID=$!
  wait_http
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$ZELT_PID/stat"; }

# rps URL [lua script]: "requests/s server-CPU-µs-per-request" of one wrk run
rps() {
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s")
  [[ -n ${2:-} ]] && args+=(-s "$2")
  local before after out
  before=$(cpu_ticks)
  out=$(wrk "${args[@]}" "$1")
  after=$(cpu_ticks)
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {n = $1}
    /Requests\/sec/ {r = $2}
    END {printf "%s %.1f\n", r, n ? ticks / hz / n * 1e6 : 0}' <<<"$out"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

scenario_rps() {
  start_redis
  # The nodes ping once: a long timeout keeps them available for any number of rounds.
  start_zelt "$(printf 'timeout: 1h\nredis:\n  address: 127.0.0.1:%s\n' "$RPORT")"
  "$LOAD" ping "$UPORT" "$SECRET" bench n "$NODES"
  local count=0
  for _ in $(seq 50); do
    count=$(get /cgi/namespace/routes/bench | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
    (( count == NODES )) && break
    sleep 0.1
  done
  (( count == NODES )) || { echo "only $count of $NODES nodes listed as routes" >&2; exit 1; }
  echo 'wrk.method = "POST"' >"$WORK/post.lua"

  local names=(healthy server-info routes)
  : >"$WORK/rps.txt"
  for round in $(seq "$ROUNDS"); do
    local token
    token=$("$LOAD" token "$SECRET" n1)  # per round: a token lives an hour
    local routes="/namespace/bench/routes?sid=n1&access_token=$token"
    [[ $(get "$routes" 2>/dev/null | head -c 20) == '{"code":0,"data":[{"' ]] || { echo "routes refused" >&2; exit 1; }
    local line="round $round:"
    for k in 0 1 2; do
      local name=${names[$(( (k + round - 1) % 3 ))]} value
      case $name in
        healthy) value=$(rps "http://127.0.0.1:$HPORT/-/healthy" "$WORK/post.lua") ;;
        server-info) value=$(rps "http://127.0.0.1:$HPORT/server-info") ;;
        routes) value=$(rps "http://127.0.0.1:$HPORT$routes") ;;
      esac
      echo "$name $value" >>"$WORK/rps.txt"
      line+=" $name=${value% *}/s (${value#* } µs CPU)"
    done
    echo "$line"
  done
  local h s r hc sc rc
  h=$(awk '$1=="healthy" {print $2}' "$WORK/rps.txt" | median)
  s=$(awk '$1=="server-info" {print $2}' "$WORK/rps.txt" | median)
  r=$(awk '$1=="routes" {print $2}' "$WORK/rps.txt" | median)
  hc=$(awk '$1=="healthy" {print $3}' "$WORK/rps.txt" | median)
  sc=$(awk '$1=="server-info" {print $3}' "$WORK/rps.txt" | median)
  rc=$(awk '$1=="routes" {print $3}' "$WORK/rps.txt" | median)
  echo "median requests/s: POST /-/healthy $h, GET /server-info $s ($(python3 -c "print(f'{$s/$h:.2f}')") of it)," \
       "GET routes of $NODES nodes $r ($(python3 -c "print(f'{$r/$h:.2f}')") of it)"
  echo "median server CPU per request (µs): POST /-/healthy $hc, GET /server-info $sc, GET routes $rc"
  stop_pid "$ZELT_PID"; ZELT_PID=""
  stop_pid "$REDIS_PID"; REDIS_PID=""
}

scenario_longpoll() {
  for round in $(seq "$ROUNDS"); do
    start_zelt
    echo "round $round: $("$LOAD" longpoll "$HPORT" "$SECRET" "$ZELT_PID" "$WAITERS")"
    stop_pid "$ZELT_PID"; ZELT_PID=""
  done
}

echo "# $(date -u +%FT%TZ) $(nproc) cores, $(uname -r); wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s"
for s in $SCENARIOS; do
  echo "## $s"
  "scenario_$s"
done
