# Shell helpers of the load benchmarks; sourced, not run.

# Stops one process the sourcing script started, by its id: SIGTERM, up to
# 10 s of grace, then SIGKILL, and reaps it.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A loopback port free at the moment: free_port 1 for TCP, 2 for UDP.
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
