#!/usr/bin/env bash
# Builds the back end twice more and runs its tests under the sanitizers:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, every C++ test
#   build-tsan  ThreadSanitizer, the tests labelled `concurrency`
# The window application is left out (TIDEWATCH_BUILD_APP=OFF): GTK and WebKit
# are not built with the sanitizers and would only add noise.
# Any sanitizer report fails the run: UBSan does not recover, ASan and TSan
# halt on their first error and exit non-zero.
#
# Usage: scripts/check-sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TIDEWATCH_JOBS:-2}
# clang first: the fuzzers need it anyway, and its sanitizer runtimes are the
# ones libclang-rt-14-dev installs. gcc's work as well.
if command -v clang++ >/dev/null; then
  compiler=(-DCMAKE_CXX_COMPILER=clang++)
else
  compiler=(-DCMAKE_CXX_COMPILER=g++)
fi

configure_and_build() {
  local directory=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$directory" -G Ninja "${compiler[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTIDEWATCH_SANITIZE="$sanitizers" \
    -DTIDEWATCH_WERROR=ON \
    -DTIDEWATCH_BUILD_APP=OFF \
    -DTIDEWATCH_BUILD_BENCHMARKS=OFF \
    -DTIDEWATCH_BUILD_FUZZERS=OFF \
    -DTIDEWATCH_BUILD_TESTS=ON >/dev/null
  cmake --build "$directory" -j"$jobs" "$@"
}

run_asan() {
  configure_and_build build-asan address,undefined
  # The tests start children (lsof, sh) that are not instrumented; the options
  # only reach our own test executables, which is what is checked.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

run_tsan() {
  # Only what the concurrency tests need: TSan builds are slow.
  configure_and_build build-tsan thread --target dispatcher_test process_commands_test stress_test shared_scan_test \
    port_changes_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
}

targets=("$@")
if ((${#targets[@]} == 0)); then targets=(asan tsan); fi
for target in "${targets[@]}"; do
  case "$target" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "check-sanitizers: unknown build '$target' (asan or tsan)" >&2; exit 2 ;;
  esac
done
