#!/usr/bin/env bash
# The two scanners' answers for this machine, record by record:
# `tidewatch-invoke get_port_info` with TIDEWATCH_SCANNER=lsof and with
# TIDEWATCH_SCANNER=kernel, and every difference between them, field by
# field. Byte counts are left out (they move between two scans), and only
# the records of this program's own network namespace are compared
# ("namespace": null); the kernel scan's records of other namespaces, which
# lsof cannot give addresses for, are listed apart. Records are paired by
# pid, protocol, family, local and remote address, and among records alike
# in those by state and then by the rest of the record.
#
#   bench/scan_compare.sh [--hold N [--connected]]
#
# A busy machine opens and closes sockets between any two scans, so the
# scans run lsof, kernel, lsof, kernel, and a difference counts only when
# both pairs show it; how many showed in one pair only is said. --hold N
# holds N loopback listeners (hold_sockets N, or N/2 connections with
# --connected) while the scans run. Exits 1 when a difference remains, 2 on
# bad usage or when a scan fails. BUILD_DIR (default build) is the build
# whose tidewatch-invoke runs. Needs jq.
set -euo pipefail

usage() {
  echo "scan_compare.sh: $1" >&2
  echo "usage: bench/scan_compare.sh [--hold N [--connected]]" >&2
  exit 2
}

hold=0
connected=()
while (($#)); do
  case $1 in
    --hold)
      if (($# < 2)) || [[ ! $2 =~ ^[1-9][0-9]{0,8}$ ]]; then
        usage "--hold takes a whole number from 1"
      fi
      hold=$2
      shift
      ;;
    --connected) connected=(--connected) ;;
    *) usage "unknown argument $1" ;;
  esac
  shift
done
((hold > 0 || ${#connected[@]} == 0)) || usage "--connected goes with --hold N"
command -v jq >/dev/null || usage "needs jq (scripts/install-deps.sh installs it)"
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
# Quiet unless it fails, and then with the compiler's words.
if ! built=$(cmake --build "$build" --target tidewatch-invoke hold_sockets 2>&1); then
  echo "$built" >&2
  echo "scan_compare.sh: cannot build in $build" >&2
  exit 2
fi
ours=$build/backend/tidewatch-invoke
scans=$(mktemp -d)
trap 'rm -rf "$scans"' EXIT

if ((hold > 0)); then
  coproc HOLDER { "$build/bench/hold_sockets" "$hold" "${connected[@]}"; }
  read -r ready <&"${HOLDER[0]}"
  [[ $ready == ready ]] || { echo "hold_sockets failed" >&2; exit 2; }
fi

# Scans with scanner $1 into $2: the records, byte counts left out.
scan() {
  TIDEWATCH_SCANNER=$1 "$ours" get_port_info >"$2.answer"
  if [[ $(head -c 8 "$2.answer") != "resolve " ]]; then
    echo "the $1 scan failed: $(head -c 300 "$2.answer")" >&2
    exit 2
  fi
  tail -c +9 "$2.answer" | jq 'map(del(.bytes_sent, .bytes_received))' >"$2"
  rm "$2.answer"
}

# shellcheck disable=SC2016 # jq's variables
describe='
  def socket_text: "pid \(.pid) (\(.process_name)) \(.protocol) \(.family) \(.local_address)"
    + (if .remote_address then " -> \(.remote_address)" else "" end) + " \(.state)";
'

# One line for each difference between lsof scan $1 and kernel scan $2.
differences() {
  # shellcheck disable=SC2016 # jq's variables
  jq -rn --slurpfile lsof "$1" --slurpfile kernel "$2" "$describe"'
    def key: [.pid, .protocol, .family, .local_address, .remote_address];
    def by_key: map(select(.namespace == null)) | group_by(key)
      | map({(.[0] | key | tojson): sort_by(.state, tojson)}) | add // {};
    ($lsof[0] | by_key) as $l | ($kernel[0] | by_key) as $k
    | ($l + $k | keys[]) as $group
    | ($l[$group] // []) as $ls | ($k[$group] // []) as $ks
    | range([$ls, $ks] | map(length) | max) as $i
    | if $i >= ($ks | length) then "only in the lsof scan: \($ls[$i] | socket_text)"
      elif $i >= ($ls | length) then "only in the kernel scan: \($ks[$i] | socket_text)"
      else $ls[$i] as $a | $ks[$i] as $b
        | (($a | keys) + ($b | keys) | unique[]) as $field
        | select($a[$field] != $b[$field])
        | "\($a | socket_text): \($field): lsof \($a[$field] | tojson), kernel \($b[$field] | tojson)"
      end'
}

# The records of scan $1 in other network namespaces, one line each.
elsewhere() {
  jq -r "$describe"'
    .[] | select(.namespace != null)
    | "\(socket_text), namespace \(.namespace | tojson) (netns \(.netns))"' "$1"
}

# How many records of scan $1 are of this program's own namespace.
own_count() { jq 'map(select(.namespace == null)) | length' "$1"; }

scan lsof "$scans/lsof-1"
scan kernel "$scans/kernel-1"
scan lsof "$scans/lsof-2"
scan kernel "$scans/kernel-2"
if ((hold > 0)); then
  # shellcheck disable=SC1083,SC2093 # closes the holder's input: it lets go
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
fi

differences "$scans/lsof-1" "$scans/kernel-1" | LC_ALL=C sort -u >"$scans/first"
differences "$scans/lsof-2" "$scans/kernel-2" | LC_ALL=C sort -u >"$scans/second"
LC_ALL=C comm -12 "$scans/first" "$scans/second" >"$scans/both"
once=$(LC_ALL=C comm -3 "$scans/first" "$scans/second" | wc -l)
found=$(wc -l <"$scans/both")

echo "scans: lsof, kernel, lsof, kernel ($(uptime | sed 's/.*load/load/'))"
echo "records of this namespace: lsof scan $(own_count "$scans/lsof-1") and $(own_count "$scans/lsof-2")," \
  "kernel scan $(own_count "$scans/kernel-1") and $(own_count "$scans/kernel-2")"
echo "differences seen in both pairs (bytes_sent and bytes_received left out): $found"
cat "$scans/both"
echo "differences seen in one pair only, left out as sockets that opened or closed between the scans: $once"

elsewhere "$scans/kernel-1" | LC_ALL=C sort -u >"$scans/kernel-elsewhere-1"
elsewhere "$scans/kernel-2" | LC_ALL=C sort -u >"$scans/kernel-elsewhere-2"
LC_ALL=C comm -12 "$scans/kernel-elsewhere-1" "$scans/kernel-elsewhere-2" >"$scans/kernel-elsewhere"
echo "seen only by the kernel scan, in other network namespaces (in both its scans): $(wc -l <"$scans/kernel-elsewhere")"
cat "$scans/kernel-elsewhere"
elsewhere "$scans/lsof-1" >"$scans/lsof-elsewhere"
if [[ -s $scans/lsof-elsewhere ]]; then
  echo "the lsof scan's own records of other network namespaces (not compared): $(wc -l <"$scans/lsof-elsewhere")"
  cat "$scans/lsof-elsewhere"
fi
((found == 0))
