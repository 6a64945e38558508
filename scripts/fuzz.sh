#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from the seed corpus in fuzz/corpus/<target>/. Fails on the first crash,
# sanitizer report, broken property, hang or memory blow-up.
#
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# New inputs found during the run stay in build-fuzz/corpus/<target>/ (the
# committed seeds are only read); crashes land in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=${TIDEWATCH_JOBS:-2}
targets=(lsof_parser_fuzzer dispatcher_fuzzer sock_diag_fuzzer)

cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTIDEWATCH_SANITIZE=address,undefined \
  -DTIDEWATCH_WERROR=ON \
  -DTIDEWATCH_BUILD_APP=OFF \
  -DTIDEWATCH_BUILD_TESTS=OFF \
  -DTIDEWATCH_BUILD_BENCHMARKS=OFF \
  -DTIDEWATCH_BUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

mkdir -p build-fuzz/artifacts
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  log=build-fuzz/$target.log
  # -timeout: one input taking 10 s is a hang; -rss_limit_mb: a blow-up.
  if ! build-fuzz/fuzz/"$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -dict=fuzz/"$target".dict -artifact_prefix=build-fuzz/artifacts/"$target"- \
      -print_final_stats=1 "$corpus" fuzz/corpus/"$target" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $target failed; the input is in build-fuzz/artifacts/, the log in $log" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb))' "$log"
done
