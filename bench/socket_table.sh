#!/usr/bin/env bash
# The kernel's socket list (sock_diag dumps, the scan's list, /proc/net)
# against one whole lsof scan, with N loopback sockets held open: N
# listeners, or with --connected N/2 connections that have carried traffic.
# Default: 100000. Needs a build in build/ (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cmake --build "$build" --target socket_table_benchmark hold_sockets >/dev/null
connected=()
if [[ ${1:-} == --connected ]]; then
  connected=(--connected)
  shift
fi
sizes=("$@")
((${#sizes[@]})) || sizes=(100000)

for n in "${sizes[@]}"; do
  coproc HOLDER { "$build/bench/hold_sockets" "$n" "${connected[@]}"; }
  read -r ready <&"${HOLDER[0]}"
  [[ $ready == ready ]] || { echo "hold_sockets failed" >&2; exit 1; }
  echo "== $n sockets ${connected[*]} =="
  "$build/bench/socket_table_benchmark"
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
done
