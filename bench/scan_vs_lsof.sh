#!/usr/bin/env bash
# The scan's cost over bare `lsof -i -P -n`: `tidewatch-invoke get_port_info`
# less the program's start-up (the same program answering a trivial
# command), over bare lsof, while N loopback sockets are open, for N = 1,000
# and 10,000 (or the sizes given). Each round is one hyperfine run of all the
# commands side by side; the ratio of a round is taken from its medians, and
# the line after the rounds gives the median of the rounds' ratios. hyperfine
# runs one command's runs before the next command's, so on a shared machine
# whose load drifts many short rounds compare better than a few long ones.
#
#   bench/scan_vs_lsof.sh [--private] [--connected] [--interleaved] [--rounds R] [--runs K] [N ...]
#
# R rounds (default 9) of K runs of each command (default 5). --interleaved
# runs each command once in turn, R x K times, and gives the median of each
# turn's ratio: the load's drift then weighs on every command alike. Each
# turn takes the commands in an order of its own drawn at random
# (RANDOM_SEED, default 1): lsof runs some 10 ms faster right after another
# lsof than after another program, so a fixed order favours whichever
# command follows lsof, and hyperfine's rounds, all of one command's runs in
# a row, favour lsof. --private
# (as root) runs it all in a network and a process namespace of its own, so
# the sockets and processes the rest of the machine holds weigh on neither
# lsof nor the scan; the kernel's socket tables are still the machine's, and
# lsof has only the benchmark's few processes to look at.
# --connected holds N/2 loopback connections that carried traffic instead of
# N listeners (hold_sockets N --connected). BASELINE=path/to/tidewatch-invoke
# runs a second build (another commit's) in the same rounds, and adds its
# ratio and the two scans' time against each other. Needs a build in build/
# (scripts/test.sh makes one), hyperfine and jq.
set -euo pipefail
if [[ ${1:-} == --private ]]; then
  shift
  # shellcheck disable=SC2016 # expanded by the shell inside the namespaces
  exec unshare --net --pid --fork --mount-proc \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
baseline=${BASELINE:-}
connected=()
interleaved=false
rounds=9
runs=5
while (($#)); do
  case $1 in
    --connected) connected=(--connected) ;;
    --interleaved) interleaved=true ;;
    --rounds) rounds=$2; shift ;;
    --runs) runs=$2; shift ;;
    *) break ;;
  esac
  shift
done
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000)
cmake --build "$build" --target tidewatch-invoke hold_sockets >/dev/null
ours=$build/backend/tidewatch-invoke
trivial=(check_process_exists '{"pid": 1}')
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

commands=("lsof -i -P -n" "$ours get_port_info" "$ours ${trivial[0]} '${trivial[1]}'")
if [[ -n $baseline ]]; then
  commands+=("$baseline get_port_info" "$baseline ${trivial[0]} '${trivial[1]}'")
fi

# The median time of command I of a hyperfine export, in milliseconds.
median() { jq ".results[$2].median * 1000" "$1"; }
middle() { printf '%s\n' "$@" | sort -g | jq -s 'sort | .[length / 2 | floor]'; }

# Each command once in turn, rounds x runs times, each turn in a shuffled
# order and timed by hyperfine (one run each, started without a shell, as
# the rounds are); the medians of the times and of each turn's ratios.
interleave() {
  local -a ratios=() baseline_ratios=() lsof=() scan=() start=() order=() took=() turn=()
  local i j k swap json=$results/turn.json
  RANDOM=${RANDOM_SEED:-1}
  for ((i = 0; i < rounds * runs; i++)); do
    order=()
    for ((j = 0; j < ${#commands[@]}; j++)); do order+=("$j"); done
    for ((j = ${#order[@]} - 1; j > 0; j--)); do
      k=$((RANDOM % (j + 1)))
      swap=${order[j]} order[j]=${order[k]} order[k]=$swap
    done
    turn=()
    for j in "${order[@]}"; do turn+=("${commands[j]}"); done
    hyperfine --runs 1 --shell=none --style none --export-json "$json" "${turn[@]}" >/dev/null 2>&1
    # took[I]: the milliseconds of command I of `commands`, wherever the turn ran it.
    for ((j = 0; j < ${#order[@]}; j++)); do took[order[j]]=$(median "$json" "$j"); done
    lsof+=("${took[0]}") scan+=("${took[1]}") start+=("${took[2]}")
    ratios+=("$(jq -n "(${took[1]} - ${took[2]}) / ${took[0]}")")
    if [[ -n $baseline ]]; then
      baseline_ratios+=("$(jq -n "(${took[3]} - ${took[4]}) / ${took[0]}")")
    fi
  done
  local summary
  summary=$(printf '%d interleaved runs: lsof %.1f ms, scan %.1f ms less start-up %.1f ms; median ratio %.3fx' \
    "$((rounds * runs))" "$(middle "${lsof[@]}")" "$(middle "${scan[@]}")" "$(middle "${start[@]}")" \
    "$(middle "${ratios[@]}")")
  if [[ -n $baseline ]]; then
    summary+=$(printf ', baseline %.3fx' "$(middle "${baseline_ratios[@]}")")
  fi
  echo "$summary"
}

for n in "${sizes[@]}"; do
  coproc HOLDER { "$build/bench/hold_sockets" "$n" "${connected[@]}"; }
  read -r ready <&"${HOLDER[0]}"
  [[ $ready == ready ]] || { echo "hold_sockets failed" >&2; exit 1; }
  echo "== $n sockets ${connected[*]} ($(uptime | sed 's/.*load/load/'))"
  if $interleaved; then
    interleave
    # shellcheck disable=SC1083,SC2093 # closes the holder's input: it lets go
    exec {HOLDER[1]}>&-
    wait "$HOLDER_PID" || true
    continue
  fi
  ratios=()
  baseline_ratios=()
  against=()
  for ((round = 1; round <= rounds; round++)); do
    hyperfine --warmup 1 --runs "$runs" --shell=none --style none \
      --export-json "$results/$n-$round.json" "${commands[@]}" >/dev/null
    json=$results/$n-$round.json
    lsof_ms=$(median "$json" 0)
    scan_ms=$(median "$json" 1)
    start_ms=$(median "$json" 2)
    ratio=$(jq -n "($scan_ms - $start_ms) / $lsof_ms")
    ratios+=("$ratio")
    line=$(printf 'round %d: lsof %.1f ms, scan %.1f ms less start-up %.1f ms: %.3fx' \
      "$round" "$lsof_ms" "$scan_ms" "$start_ms" "$ratio")
    if [[ -n $baseline ]]; then
      old_scan_ms=$(median "$json" 3)
      old_start_ms=$(median "$json" 4)
      old_ratio=$(jq -n "($old_scan_ms - $old_start_ms) / $lsof_ms")
      baseline_ratios+=("$old_ratio")
      against+=("$(jq -n "$scan_ms / $old_scan_ms")")
      line+=$(printf '; baseline %.1f ms less %.1f ms: %.3fx; scan against baseline %.3fx' \
        "$old_scan_ms" "$old_start_ms" "$old_ratio" "${against[-1]}")
    fi
    echo "$line"
  done
  summary=$(printf 'median of %d rounds: %.3fx' "$rounds" "$(middle "${ratios[@]}")")
  if [[ -n $baseline ]]; then
    summary+=$(printf ', baseline %.3fx, scan against baseline %.3fx' \
      "$(middle "${baseline_ratios[@]}")" "$(middle "${against[@]}")")
  fi
  echo "$summary"
  # shellcheck disable=SC1083,SC2093 # closes the holder's input: it lets go
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
done
