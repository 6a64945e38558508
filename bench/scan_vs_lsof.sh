#!/usr/bin/env bash
# Compares `tidewatch-invoke get_port_info` with bare `lsof -i -P -n` while
# N loopback listeners are open, for N = 1,000 and 10,000 (or the sizes
# given as arguments). Needs a build in build/ (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cmake --build "$build" --target tidewatch-invoke hold_sockets >/dev/null
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000)

for n in "${sizes[@]}"; do
  coproc HOLDER { "$build/bench/hold_sockets" "$n"; }
  read -r ready <&"${HOLDER[0]}"
  [[ $ready == ready ]] || { echo "hold_sockets failed" >&2; exit 1; }
  echo "== $n listeners =="
  hyperfine --warmup 2 --min-runs 10 --shell=none \
    "lsof -i -P -n" \
    "$build/backend/tidewatch-invoke get_port_info"
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
done
