#!/usr/bin/env bash
# Two builds of the ping ingest benchmark side by side: whole runs of
# udp_ingest_bench alternating between the two, the first of each round
# alternating too. Prints per run the median of its pair ratios (server /
# bare receiver, datagrams per second), the CPU per datagram of each side
# and its kernel and user parts; then the medians of each build's runs.
#
#   bash bench/ingest_ab.sh OLD_BENCH NEW_BENCH
#   ROUNDS=4 bash bench/ingest_ab.sh A B
#   ARGS="--pairs=6" bash bench/ingest_ab.sh A B     # the default mode
#
# The binaries are build/release/bench/udp_ingest_bench of each build
# (copied aside). The default ARGS are deployment scale: 25,400 sources
# pinging in turn, written through raw sockets, which needs root or
# CAP_NET_RAW. A run takes about a minute.
set -euo pipefail

A=${1:?usage: ingest_ab.sh BENCH_A BENCH_B}
B=${2:?usage: ingest_ab.sh BENCH_A BENCH_B}
ROUNDS=${ROUNDS:-3}
ARGS=${ARGS:---namespaces=100 --burst=1 --raw=1 --pairs=6}
for bin in "$A" "$B"; do [[ -x $bin ]] || { echo "missing $bin" >&2; exit 1; }; done

RESULTS=$(mktemp /tmp/ingest-ab.XXXXXX)
trap 'rm -f "$RESULTS"' EXIT

# One run: "ratio server_cpu bare_cpu server_sys bare_sys".
run() {
  local out ratio cpu sys
  # shellcheck disable=SC2086
  out=$("$1" $ARGS 2>&1) || { echo "$out" >&2; exit 1; }
  ratio=$(sed -n 's/.*median of pair ratios \([0-9.]*\).*/\1/p' <<<"$out")
  cpu=$(sed -n 's/^CPU per datagram: server \([0-9]*\) ns, bare \([0-9]*\).*/\1 \2/p' <<<"$out")
  sys=$(sed -n 's/^of which in the kernel: server \([0-9]*\) ns, bare \([0-9]*\).*/\1 \2/p' <<<"$out")
  echo "$ratio $cpu $sys"
}

one() {
  local side=$1 bin=$2 ratio scpu bcpu ssys bsys
  read -r ratio scpu bcpu ssys bsys <<<"$(run "$bin")"
  printf '%s %s  ratio %s  cpu ns/dg server %s bare %s  sys %s / %s  user %s / %s\n' \
    "$side" "$(date +%T)" "$ratio" "$scpu" "$bcpu" "$ssys" "$bsys" $((scpu - ssys)) $((bcpu - bsys))
  echo "$side $ratio $((scpu - ssys))" >>"$RESULTS"
}

for i in $(seq "$ROUNDS"); do
  if ((i % 2)); then one A "$A"; one B "$B"; else one B "$B"; one A "$A"; fi
done

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
for side in A B; do
  printf '%s: median ratio %s, median server user ns per datagram %s\n' "$side" \
    "$(awk -v s=$side '$1 == s {print $2}' "$RESULTS" | median)" \
    "$(awk -v s=$side '$1 == s {print $3}' "$RESULTS" | median)"
done
