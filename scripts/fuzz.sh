#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) in build/fuzz with clang-15,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs each for
# FUZZ_SECONDS (default 20) on a copy of its committed seeds, one harness at
# a time. Fails when any run ends in a crash, a leak, a timeout or a
# sanitizer report; the input that did it is kept under build/fuzz/findings.
#
#   FUZZ_SECONDS=20 bash scripts/fuzz.sh              # every harness (CI)
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh json bind   # some, for longer
#   FUZZ_ARGS=-max_len=1024 bash scripts/fuzz.sh json  # more libFuzzer flags
#
# New inputs the fuzzer finds go to the copy, never to fuzz/corpus: add one
# there by hand when it is worth keeping (a regression, a new shape).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-20}
all=(frame message msgpack json bind router config session gateway)
harnesses=("$@")
[[ ${#harnesses[@]} -gt 0 ]] || harnesses=("${all[@]}")

# The compiler and the fuzzer's runtime: Debian 12 packages.
bash "$root/scripts/deps.sh" clang-15 libfuzzer-15-dev

# libstdc++ 12 offers std::expected only to compilers that announce C++20
# concepts in full; clang 15 implements what <expected> needs but still
# announces 201907.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=all -D__cpp_concepts=202002L -Wno-macro-redefined"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang-15 CXX=clang++-15 cmake -S "$root" -B "$build" -G Ninja -DZELT_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-1}" "${targets[@]}"

# Per harness: the gateway opens a connection per input and only reads
# the first bytes, so its inputs stay short.
declare -A extra=([gateway]="-max_len=64")

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

failed=()
summary=()
for h in "${harnesses[@]}"; do
  seeds="$root/fuzz/corpus/$h"
  run="$build/run/$h"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  [[ -d "$seeds" ]] && cp -r "$seeds/." "$run/corpus/"
  echo "== $h: ${seconds}s"
  status=0
  (cd "$run" && "$build/fuzz/${h}_fuzz" -jobs=1 -workers=1 -max_total_time="$seconds" -timeout=25 \
     -print_final_stats=1 -artifact_prefix="$run/" ${extra[$h]:-} ${FUZZ_ARGS:-} corpus >/dev/null 2>&1) || status=$?
  log="$run/fuzz-0.log"
  execs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$log" 2>/dev/null | awk '{print $2}' | tail -1 || true)
  rate=$(grep -ho 'stat::average_exec_per_sec: *[0-9]*' "$log" 2>/dev/null | awk '{print $2}' | tail -1 || true)
  found=$(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -1)
  if [[ $status -ne 0 || -n "$found" ]] ||
     grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:' "$log" 2>/dev/null; then
    failed+=("$h")
    mkdir -p "$build/findings/$h"
    [[ -n "$found" ]] && cp "$run"/{crash,leak,timeout,oom}-* "$build/findings/$h/" 2>/dev/null || true
    grep -E 'ERROR|SUMMARY|runtime error|check failed|#[0-9]+ 0x' "$log" 2>/dev/null | head -30 || true
    echo "   input kept in $build/findings/$h; log $log"
    summary+=("$(printf '%-8s FAILED' "$h")")
  else
    summary+=("$(printf '%-8s %12s execs %8s exec/s' "$h" "${execs:-?}" "${rate:-?}")")
  fi
done

printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
