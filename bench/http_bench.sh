#!/usr/bin/env bash
# The HTTP service side by side with nginx answering the same fixed JSON body
# (the 28 bytes of POST /-/healthy, with the same CORS headers), both on
# loopback, measured with wrk. Runs alternate between the two servers, and
# the first of each pair alternates too, so drift in the machine's load hits
# both sides alike.
#
# It builds nothing: it runs build/release/zelt, or $ZELT_BINARY. Build it
# with `cmake --preset release && cmake --build --preset release --target zelt`.
# Needs wrk, nginx (nginx-light) and python3.
#
#   bash bench/http_bench.sh                  # scenarios a b c d, 3 pairs of 10 s
#   PAIRS=5 DURATION=10 SCENARIOS="a c" bash bench/http_bench.sh
#
# Scenarios:
#   a  POST /-/healthy over 64 keep-alive connections: requests/s
#   b  the same over 1000 keep-alive connections: requests/s, p99 latency
#      and timeouts
#   c  a new connection per request (Connection: close): requests/s
#   d  IDLE idle keep-alive connections (default 10000): server memory growth
#      per connection, and requests/s of 64 other connections meanwhile
#
# wrk runs on the same cores as the server under test: figures are for
# comparing the two servers on this machine, not absolute capacities.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELT=${ZELT_BINARY:-$ROOT/build/release/zelt}
PAIRS=${PAIRS:-3}
DURATION=${DURATION:-10}
SCENARIOS=${SCENARIOS:-"a b c d"}
IDLE=${IDLE:-10000}
THREADS=${THREADS:-2}          # wrk threads
WORKERS=${WORKERS:-$(nproc)}   # nginx workers; zelt runs one thread per processor

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light python3)" >&2; exit 1; }
done
[[ -x $ZELT ]] || { echo "missing $ZELT: build it first (see the top of this script)" >&2; exit 1; }

# Idle connections need a descriptor each, in the server and in the client.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < IDLE + 1000 )); then
  echo "open-file limit $(ulimit -n) is too low for $IDLE idle connections; lowering IDLE" >&2
  IDLE=$(( $(ulimit -n) - 1000 ))
fi

WORK=$(mktemp -d /tmp/http-bench.XXXXXX)
ZELT_PID=""
NGINX_PID=""
IDLE_PID=""

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cleanup() {
  stop_pid "$IDLE_PID"
  stop_pid "$ZELT_PID"
  stop_pid "$NGINX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_http() {  # waits up to 10 s for an answer on the port
  for _ in $(seq 100); do
    if python3 - "$1" <<'EOF' 2>/dev/null; then return 0; fi
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(b"POST /-/healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
sys.exit(0 if s.recv(64).startswith(b"HTTP/1.1 200") else 1)
EOF
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  return 1
}

ZPORT=$(free_port 1)
NPORT=$(free_port 1)

start_zelt() {
  printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\n' "$(free_port 2)" >"$WORK/zelt.yaml"
  QEN_ADDRESS=127.0.0.1 QEN_PORT=$ZPORT QEN_DISABLE_LOG_COLOR=true \
    "$ZELT" -config "$WORK/zelt.yaml" >"$WORK/zelt.log" 2>&1 &
  ZELT_PID=$!
  wait_http "$ZPORT"
}

start_nginx() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $WORKERS;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections $(( IDLE + 2000 )); }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT backlog=4096;
    location = /-/healthy {
      default_type application/json;
      add_header Vary Origin;
      add_header Access-Control-Allow-Origin *;
      add_header Access-Control-Allow-Credentials true;
      return 200 '{"code":0,"data":"Healthy"}\n';
    }
  }
}
EOF
  nginx -p "$WORK/nginx/" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
  NGINX_PID=$!
  wait_http "$NPORT"
}

# CPU time (user+system, in clock ticks) of a process and its children
# threads; for nginx, of the master and its workers.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$total"
}
rss_kib() {
  local total=0 pid
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ -r /proc/$pid/status ]] || continue
    total=$(( total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status") ))
  done
  echo "$total"
}

cat >"$WORK/post.lua" <<'EOF'
wrk.method = "POST"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT rps=%.0f p50_us=%d p99_us=%d timeouts=%d errors=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    e.timeout, e.connect + e.read + e.write, e.status))
end
EOF

# run_wrk NAME PORT CONNECTIONS SECONDS [wrk options]: prints one result line.
run_wrk() {
  local name=$1 port=$2 conns=$3 secs=$4 pid
  shift 4
  if [[ $name == zelt ]]; then pid=$ZELT_PID; else pid=$NGINX_PID; fi
  local t0 t1 out
  t0=$(cpu_ticks "$pid")
  out=$(timeout $(( secs + 30 )) wrk -t"$THREADS" -c"$conns" -d"${secs}s" --timeout 2s -s "$WORK/post.lua" "$@" \
        "http://127.0.0.1:$port/-/healthy" | grep '^RESULT')
  t1=$(cpu_ticks "$pid")
  local rps=${out#*rps=}; rps=${rps%% *}
  # server CPU microseconds per request (a figure the shared cores disturb less)
  local cpu_us=$(( (t1 - t0) * 1000000 / $(getconf CLK_TCK) / (rps * secs > 0 ? rps * secs : 1) ))
  echo "$name ${out#RESULT } cpu_us_per_req=$cpu_us"
}

field() { local v=${1#*$2=}; echo "${v%% *}"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# pairs LABEL CONNECTIONS "METRIC..." [wrk options]: alternating runs, one
# ratio zelt/nginx of each METRIC per pair, and their medians.
pairs() {
  local label=$1 conns=$2 metrics=$3
  shift 3
  local i z n m
  declare -A ratios=()
  echo "== $label ($conns connections, $PAIRS pairs of ${DURATION}s, wrk -t$THREADS on the same cores)"
  for i in $(seq "$PAIRS"); do
    if (( i % 2 )); then
      z=$(run_wrk zelt "$ZPORT" "$conns" "$DURATION" "$@"); n=$(run_wrk nginx "$NPORT" "$conns" "$DURATION" "$@")
    else
      n=$(run_wrk nginx "$NPORT" "$conns" "$DURATION" "$@"); z=$(run_wrk zelt "$ZPORT" "$conns" "$DURATION" "$@")
    fi
    echo "  pair $i: $z"
    echo "          $n"
    for m in $metrics; do
      local r
      r=$(awk -v a="$(field "$z" "$m")" -v b="$(field "$n" "$m")" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
      ratios[$m]+="$r "
      echo "          ratio zelt/nginx $m = $r"
    done
  done
  for m in $metrics; do
    # shellcheck disable=SC2086
    echo "  median ratio $m: $(median ${ratios[$m]})"
  done
}

idle_test() {  # idle_test NAME PORT PID
  local name=$1 port=$2 pid=$3 before after line
  wrk -t1 -c4 -d1s -s "$WORK/post.lua" "http://127.0.0.1:$port/-/healthy" >/dev/null  # warm up
  sleep 1
  before=$(rss_kib "$pid")
  coproc IDLEC { exec python3 "$ROOT/bench/http_idle.py" --port "$port" --count "$IDLE" --hold 300; }
  IDLE_PID=$IDLEC_PID
  read -r -t 200 line <&"${IDLEC[0]}" || line="no answer"
  sleep 1
  after=$(rss_kib "$pid")
  local others
  others=$(run_wrk "$name" "$port" 64 "$DURATION")
  echo "check" >&"${IDLEC[1]}"
  local check
  read -r -t 200 check <&"${IDLEC[0]}" || check="no answer"
  echo "quit" >&"${IDLEC[1]}"
  stop_pid "$IDLE_PID"
  IDLE_PID=""
  echo "  $name: idle client $line; RSS ${before} KiB -> ${after} KiB," \
       "$(( (after - before) * 1024 / IDLE )) bytes per connection; afterwards $check"
  echo "  $name: meanwhile 64 other connections: ${others#* }"
}

for s in $SCENARIOS; do
  case $s in
    a) start_zelt; start_nginx
       pairs "a: POST /-/healthy, keep-alive" 64 rps
       stop_pid "$ZELT_PID"; stop_pid "$NGINX_PID" ;;
    b) start_zelt; start_nginx
       pairs "b: POST /-/healthy, keep-alive" 1000 "rps p99_us"
       stop_pid "$ZELT_PID"; stop_pid "$NGINX_PID" ;;
    c) start_zelt; start_nginx
       pairs "c: POST /-/healthy, Connection: close" 64 rps -H "Connection: close"
       stop_pid "$ZELT_PID"; stop_pid "$NGINX_PID" ;;
    d) echo "== d: $IDLE idle keep-alive connections (client and wrk on the same cores)"
       start_zelt; idle_test zelt "$ZPORT" "$ZELT_PID"; stop_pid "$ZELT_PID"; ZELT_PID=""
       start_nginx; idle_test nginx "$NPORT" "$NGINX_PID"; stop_pid "$NGINX_PID"; NGINX_PID="" ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
  ZELT_PID=""; NGINX_PID=""
done
