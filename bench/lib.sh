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
