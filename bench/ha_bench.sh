#!/usr/bin/env bash
# Failover of the warm standby (docs/ha.md) on one machine, over loopback:
# a Redis master with two replicas and three sentinels, two zelt instances
# configured alike on the same ports, each restarted when it exits (as
# systemd would), a fleet of NAMESPACES x 254 nodes (bench/scale_load,
# restart mode) and a client registering new nodes one after another.
# Each run injects one fault and measures:
#   http_gap_s     the longest time without a /-/ready answer after the fault
#   first_event_s  fault .. the first event any node receives
#   takeover_s     fault .. the first answer of another zelt process (-1: none)
#   available_s    fault .. every node available again (UDP: pings taken)
#   heard_s        fault .. every node heard of every peer as available
#   missing        acknowledged registrations not served afterwards
#   duplicates     overlay addresses held by two nodes
#   deletes        "delete" events (every node of the fleet keeps pinging)
#   fenced         lines "ha fenced" logged by instances in the run
#   after_epoch_*  what the old active sent once the lease's next epoch
#                  was seen in Redis (strace on it from the fault until it
#                  ends; the epoch polled every 10 ms): datagrams, bytes
#                  of HTTP answers, Redis writes, and every Redis command
#                  by name ("-" for kill -9 of the active: it sends nothing)
#   lead_send_s    the new epoch seen .. the old active's last datagram or
#                  HTTP answer before it (its clock fence)
#   lead_write_s   the new epoch seen .. the old active's last Redis write
#                  before it (each checked against the lease by Redis)
#
#   bash bench/ha_bench.sh                       # RUNS=20 of each fault
#   RUNS=3 FAULTS="kill-active stop-active" bash bench/ha_bench.sh
#   KEEP_TRACES=/tmp/traces ...                 # keep the old active's strace files
#
# Faults: kill-active (kill -9), stop-active (SIGSTOP 8 s, then SIGCONT),
# kill-master (kill -9 of the Redis master; it comes back as a replica),
# stop-master (SIGSTOP 8 s). It builds nothing: build/release/zelt and
# build/release/bench/scale_load, or ZELT_BINARY / LOAD_BINARY.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELT=${ZELT_BINARY:-$ROOT/build/release/zelt}
LOAD=${LOAD_BINARY:-$ROOT/build/release/bench/scale_load}
RUNS=${RUNS:-20}
FAULTS=${FAULTS:-"kill-active stop-active kill-master stop-master"}
NAMESPACES=${NAMESPACES:-1}
OUT=${OUT:-$ROOT/bench/figures/ha.tsv}
for f in "$ZELT" "$LOAD"; do [[ -x $f ]] || { echo "missing $f: build the release tree first" >&2; exit 1; }; done
command -v redis-server >/dev/null || { echo "redis-server is needed" >&2; exit 1; }
command -v strace >/dev/null || bash "$ROOT/scripts/deps.sh" strace

WORK=$(mktemp -d /tmp/ha-bench.XXXXXX)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
SECRET=ha-bench-secret
HTTP_PORT=$(free_port 1)
UDP_PORT=$(free_port 2)
REDIS_PORTS=("$(free_port 1)" "$(free_port 1)" "$(free_port 1)")
SENTINEL_PORTS=("$(free_port 1)" "$(free_port 1)" "$(free_port 1)")
declare -A REDIS_PID=()
SENTINEL_PIDS=() SUPERVISORS=() LOAD_PID="" CLIENT_PIDS=()

cleanup() {
  touch "$WORK/stop-all"
  for pid in "${CLIENT_PIDS[@]}" "$LOAD_PID"; do stop_pid "$pid"; done
  for pid in "${SUPERVISORS[@]}"; do stop_pid "$pid"; done
  for i in 0 1; do [[ -s $WORK/zelt-$i.pid ]] && stop_pid "$(cat "$WORK/zelt-$i.pid")"; done
  for pid in "${SENTINEL_PIDS[@]}" "${REDIS_PID[@]}"; do kill -CONT "$pid" 2>/dev/null || true; stop_pid "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

redis_conf() {  # redis_conf PORT [MASTER_PORT]
  printf 'port %s\nbind 127.0.0.1\nsave ""\nappendonly no\nmin-replicas-to-write 1\nmin-replicas-max-lag 1\n' "$1"
  printf 'dir %s\n' "$WORK"
  printf 'dbfilename dump-%s.rdb\n' "$1"
  [[ -n ${2:-} ]] && printf 'replicaof 127.0.0.1 %s\n' "$2"
  return 0
}
start_redis() {  # start_redis PORT [MASTER_PORT]
  redis_conf "$@" >"$WORK/redis-$1.conf"
  redis-server "$WORK/redis-$1.conf" >>"$WORK/redis-$1.log" 2>&1 &
  REDIS_PID[$1]=$!
}
redis_cmd() { redis-cli -p "$1" "${@:2}" 2>/dev/null; }
master_port() { redis_cmd "${SENTINEL_PORTS[0]}" SENTINEL get-master-addr-by-name zelt | sed -n 2p; }

start_redis "${REDIS_PORTS[0]}"
sleep 0.3
start_redis "${REDIS_PORTS[1]}" "${REDIS_PORTS[0]}"
start_redis "${REDIS_PORTS[2]}" "${REDIS_PORTS[0]}"
for p in "${SENTINEL_PORTS[@]}"; do
  printf 'port %s\nbind 127.0.0.1\nsentinel monitor zelt 127.0.0.1 %s 2\nsentinel down-after-milliseconds zelt 3000\nsentinel failover-timeout zelt 10000\nsentinel parallel-syncs zelt 1\n' \
    "$p" "${REDIS_PORTS[0]}" >"$WORK/sentinel-$p.conf"
  redis-server "$WORK/sentinel-$p.conf" --sentinel >"$WORK/sentinel-$p.log" 2>&1 &
  SENTINEL_PIDS+=($!)
done
for _ in $(seq 100); do
  [[ $(redis_cmd "${REDIS_PORTS[0]}" INFO replication | grep -c 'state=online') == 2 ]] && break
  sleep 0.1
done

{
  printf 'tunnel:\n  internalIP: "127.0.0.1"\n  port: %s\nsecretKey: "%s"\ntimeout: 60s\n' "$UDP_PORT" "$SECRET"
  printf 'redis:\n  sentinels: ["127.0.0.1:%s", "127.0.0.1:%s", "127.0.0.1:%s"]\n  masterName: zelt\n' "${SENTINEL_PORTS[@]}"
  # A namespace holds 254 nodes: each run's joiners get one of their own.
  printf 'ha:\n  enabled: true\nnamespaces:\n'
  for ((k = 1; k <= RUNS * $(wc -w <<<"$FAULTS"); k++)); do
    printf '  - name: joiners%d\n    cidr: 10.%d.%d.1/24\n' "$k" $((200 + k / 256)) $((k % 256))
  done
  for ((k = 0; k < NAMESPACES; k++)); do
    printf '  - name: scale%d\n    cidr: 10.%d.%d.1/24\n' "$k" $((k / 256)) $((k % 256))
  done
} >"$WORK/zelt.yaml"

# An instance restarted whenever it exits, as Restart=always would.
supervise() {  # supervise I
  local n=0
  while [[ ! -e $WORK/stop-all ]]; do
    n=$((n + 1))
    QEN_ADDRESS=127.0.0.1 QEN_PORT=$HTTP_PORT QEN_DISABLE_LOG_COLOR=true \
      "$ZELT" -config "$WORK/zelt.yaml" >"$WORK/zelt-$1.$n.log" 2>&1 &
    echo $! >"$WORK/zelt-$1.pid"
    wait $! || true
    sleep 0.2
  done
}
supervise 0 & SUPERVISORS+=($!)
for _ in $(seq 100); do grep -qs "server started" "$WORK"/zelt-0.*.log && break; sleep 0.1; done
supervise 1 & SUPERVISORS+=($!)
for _ in $(seq 100); do grep -qs "ha standby" "$WORK"/zelt-1.*.log && break; sleep 0.1; done

# The pid of the instance serving: the one whose latest log says it started.
active_pid() {
  for i in 0 1; do
    local log
    log=$(ls -t "$WORK"/zelt-$i.*.log | head -1)
    if grep -q "server started" "$log" && ! grep -q "server stopped\|ha fenced" "$log"; then cat "$WORK/zelt-$i.pid"; return; fi
  done
}

# The fault's time, told to the fleet once the signal has gone out: what the
# fleet sees from then on comes from after the fault.
mark() {
  fault_ns=$(date +%s%N)
  echo "$fault_ns" >"$WORK/restarted.tmp" && mv "$WORK/restarted.tmp" "$WORK/restarted"
}

# Every send of the old active from now until it ends, per thread, timed.
trace() { strace -ff -qq -yy -ttt -s 256 -e trace=sendto,sendmsg,sendmmsg,write,writev -o "$WORK/old" -p "$1" 2>/dev/null & }

inject() {  # inject FAULT
  local p port
  case $1 in
    kill-active) kill -KILL "$(active_pid)"; mark ;;
    stop-active) p=$(active_pid); kill -STOP "$p"; mark; trace "$p"; sleep 8; kill -CONT "$p" ;;
    kill-master)
      p=$(active_pid); port=$(master_port)
      kill -KILL "${REDIS_PID[$port]}"; mark; trace "$p"; wait "${REDIS_PID[$port]}" 2>/dev/null || true
      # Back after the failover, as a replica of whichever master won.
      sleep 8; start_redis "$port" "$(master_port)" ;;
    stop-master)
      p=$(active_pid); port=$(master_port)
      kill -STOP "${REDIS_PID[$port]}"; mark; trace "$p"; sleep 8; kill -CONT "${REDIS_PID[$port]}" ;;
  esac
}

# What the old active sent after the new epoch was seen (from its strace
# files and the epoch file): datagrams, bytes of HTTP answers, Redis writes,
# every Redis command by name, and how long before the epoch its last
# datagram or answer, and its last write, went.
after_epoch() {  # after_epoch FAULT EPOCHFILE
  [[ $1 != kill-active ]] || { echo -e "-\t-\t-\t-\t-\t-"; return; }
  for _ in $(seq 100); do pgrep -x strace >/dev/null || break; sleep 0.1; done
  local epoch_ns
  epoch_ns=$(sed -n 2p "$2" | cut -d' ' -f1)
  cat "$WORK"/old.* 2>/dev/null | awk -v epoch="${epoch_ns:-0}" -v http=":$HTTP_PORT->" \
    -v redis=":(${REDIS_PORTS[0]}|${REDIS_PORTS[1]}|${REDIS_PORTS[2]})]" '
    { n = $NF + 0; if ($(NF-1) != "=" || n <= 0) next
      split($1, t, "."); ns = t[1] * 1e9 + substr(t[2] "000000000", 1, 9); after = epoch > 0 && ns > epoch }
    / [a-z]+\([0-9]+<UDP:/ { if (after) d += ($2 ~ /^sendmmsg/) ? n : 1; else if (ns > lasts) lasts = ns; next }
    /<TCP:/ && index($0, http) { if (after) a += n; else if (ns > lasts) lasts = ns; next }
    /<TCP:/ && $0 ~ redis {
      name = $0; sub(/^[^"]*"\*[0-9]+\\r\\n\$[0-9]+\\r\\n/, "", name); sub(/\\r.*/, "", name)
      write = 0
      if (name == "EVAL" && $0 ~ /then return 0 end/) name = "lease-check"
      else if (name !~ /^(PING|ROLE|GET|HGET|HGETALL|SMEMBERS|SCAN|INFO|SENTINEL)$/) write = 1
      if (after) { w += write; seen[name]++ } else if (write && ns > lastw) lastw = ns
    }
    END { for (k in seen) list = list (list ? "," : "") k ":" seen[k]
          ls = (epoch > 0 && lasts > 0) ? sprintf("%.2f", (epoch - lasts) / 1e9) : "-"
          lw = (epoch > 0 && lastw > 0) ? sprintf("%.2f", (epoch - lastw) / 1e9) : "-"
          printf "%d\t%d\t%d\t%s\t%s\t%s\n", d, a, w, list ? list : "-", ls, lw }'
  local keep="${KEEP_TRACES:-}/$(basename "$2" .txt)"
  [[ -n ${KEEP_TRACES:-} ]] && mkdir -p "$keep" && cp "$WORK"/old.* "$keep/" 2>/dev/null
  rm -f "$WORK"/old.*
}

[[ -s $OUT ]] || echo -e "fault\trun\thttp_gap_s\tfirst_event_s\ttakeover_s\tavailable_s\theard_s\tmissing\tduplicates\tacknowledged\tdeletes\tfenced\tloadavg1\tafter_epoch_datagrams\tafter_epoch_answer_bytes\tafter_epoch_redis_writes\tafter_epoch_redis_commands\tlead_send_s\tlead_write_s" >"$OUT"
run=0
for fault in $FAULTS; do
  for ((r = 1; r <= RUNS; r++)); do
    run=$((run + 1))
    rm -f "$WORK/restarted" "$WORK/stop-clients"
    fenced_before=$(cat "$WORK"/zelt-*.log | grep -c "ha fenced" || true)
    timeout 600 "$LOAD" --http-port "$HTTP_PORT" --udp-port "$UDP_PORT" --secret "$SECRET" --namespaces "$NAMESPACES" \
      --threads 2 --mode restart --restart-file "$WORK/restarted" --settle 25 >"$WORK/load.out" 2>&1 &
    LOAD_PID=$!
    for _ in $(seq 3000); do grep -q RESTART_READY "$WORK/load.out" && break; sleep 0.1; done
    grep -q RESTART_READY "$WORK/load.out" || { echo "run $run: the fleet never settled: $(tail -3 "$WORK/load.out")" >&2; exit 1; }
    python3 "$ROOT/bench/ha_client.py" probe "$HTTP_PORT" "$WORK/probe.txt" "$WORK/stop-clients" & CLIENT_PIDS=($!)
    python3 "$ROOT/bench/ha_client.py" epoch "$WORK/epoch-$run.txt" "$WORK/stop-clients" "${REDIS_PORTS[@]}" &
    CLIENT_PIDS+=($!)
    python3 "$ROOT/bench/ha_client.py" register "$HTTP_PORT" "joiners$run" "r$run" "$WORK/acked-$run.txt" "$WORK/stop-clients" &
    CLIENT_PIDS+=($!)
    sleep 2
    inject "$fault"
    wait "$LOAD_PID" || echo "run $run: load generator failed" >&2
    LOAD_PID=""
    touch "$WORK/stop-clients"
    for pid in "${CLIENT_PIDS[@]}"; do wait "$pid" || true; done
    CLIENT_PIDS=()
    # An answer right after the fault may precede the loss: the gap is the
    # longest run without an answer after the fault.
    gap=$(awk -v f="$fault_ns" '$1 < f {if ($2 == 200) last = $1; next}
      $2 == 200 {if (last && ($1 - last) > g) g = $1 - last; last = $1} END {printf "%.2f", g / 1e9}' "$WORK/probe.txt")
    read -r missing duplicates acknowledged < <(python3 "$ROOT/bench/ha_client.py" check "$HTTP_PORT" "joiners$run" "$WORK/acked-$run.txt" |
      sed 's/[a-z]*=//g')
    line=$(grep '^RESTART ' "$WORK/load.out")
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    fenced_after=$(cat "$WORK"/zelt-*.log | grep -c "ha fenced" || true)
    echo -e "$fault\t$r\t$gap\t$(field first_event_s)\t$(field takeover_s)\t$(field all_available_s)\t$(field all_heard_s)\t$missing\t$duplicates\t$acknowledged\t$(field deletes)\t$((fenced_after - fenced_before))\t$(cut -d' ' -f1 /proc/loadavg)\t$(after_epoch "$fault" "$WORK/epoch-$run.txt")" |
      tee -a "$OUT"
    sleep 3
  done
done
