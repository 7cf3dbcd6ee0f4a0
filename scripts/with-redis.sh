#!/usr/bin/env bash
# Runs a command with a private redis-server on a free loopback port, named
# to it by ZELT_TEST_REDIS (host:port), and stops that server afterwards.
set -uo pipefail

if ! command -v redis-server >/dev/null; then
  if [[ -n "${CI:-}" ]]; then
    echo "redis-server is missing" >&2
    exit 1
  fi
  echo "redis-server is missing: tests that need it will skip" >&2
  exec "$@"
fi

dir=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

for attempt in $(seq 1 20); do
  port=$((20000 + RANDOM % 30000))
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$dir" --logfile "$dir/redis.log" &
  pid=$!
  for _ in $(seq 1 50); do
    if redis-cli -p "$port" ping 2>/dev/null | grep -q PONG; then
      break 2
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  pid=""
done

if [[ -z "$pid" ]]; then
  echo "could not start redis-server" >&2
  exit 1
fi

export ZELT_TEST_REDIS="127.0.0.1:$port"
"$@"
